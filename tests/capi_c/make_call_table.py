#!/usr/bin/env python3
"""Writes the call table of the hostile-call sweep from the public headers.

Every function the headers of include/lumivex/ declare with LUMIVEX_API gets
one entry: its name, its parameters (each with a class that says how the sweep
fills it, and for handles the kind of object it expects) and a caller that
takes the arguments from a SweepArgs record and keeps the result.

usage: make_call_table.py OUTPUT.c HEADER...
"""
import re
import sys

# Handle types and the kind of object each expects.
HANDLE_TYPES = {
    "HLumivexService": "K_SERVICE",
    "HRawSample": "K_RAW_SAMPLE",
    "HCapturer": "K_CAPTURER",
    "HRecognizer": "K_RECOGNIZER",
    "HTemplate": "K_TEMPLATE",
    "HTemplatesIndex": "K_TEMPLATES_INDEX",
    "HCameraCalibrator": "K_CALIBRATOR",
    "HStructStorage": "K_STRUCT_STORAGE",
    "HVideoWorker": "K_VIDEO_WORKER",
    "HInternalImageBuffer": "K_IMAGE_BUFFER",
    "HContextTemplate": "K_CONTEXT_TEMPLATE",
    "HDynamicTemplateIndex": "K_DYNAMIC_INDEX",
    "HContext": "K_CONTEXT",
    "HPBlock": "K_BLOCK",
    "HPBlockCell": "K_CELL",
    "HApiException": "K_API_EXCEPTION",
    "ErrorHandler*": "K_EXCEPTION",
}

# Estimator handles arrive as void*; the function's class names the kind.
ESTIMATOR_KINDS = {
    "AgeGenderEstimator": "K_AGE_GENDER",
    "EmotionsEstimator": "K_EMOTIONS",
    "QualityEstimator": "K_QUALITY",
    "FaceQualityEstimator": "K_FACE_QUALITY",
    "LivenessEstimator": "K_LIVENESS",
    "DepthLivenessEstimator": "K_DEPTH_LIVENESS",
    "IRLivenessEstimator": "K_IR_LIVENESS",
    "Liveness2DEstimator": "K_LIVENESS_2D",
    "FaceAttributesEstimator": "K_FACE_ATTRIBUTES",
}

# Other void* parameters that are handles, by name.
VOID_HANDLES = {"sample": "K_RAW_SAMPLE", "templ": "K_TEMPLATE", "object": "K_ANY_OBJECT"}

# Pointers the library frees: the sweep passes NULL only.
OWNED = {("nyxFreeStr", "str"), ("NYXContext_deleteString", "str"), ("NYXContext_freePtr", "ptr")}

CALLBACK_TYPES = ("lumivex_read_func", "lumivex_write_func", "lumivex_assign_pointers_vector_func",
                  "lumivex_assign_floats_vector_func")

INTEGER_TYPES = ("int32_t", "int64_t", "uint32_t", "uint64_t")


def declarations(paths):
    for path in paths:
        text = open(path).read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        for match in re.finditer(r"LUMIVEX_API\s+([^;]*?);", text, re.S):
            yield " ".join(match.group(1).split())


def split_declaration(decl):
    obj = re.match(r"(.*?)\s*LUMIVEX_OBJ\((\w+)\)\s*\((.*)\)$", decl)
    if obj:
        ret, short, params = obj.groups()
        return ret, short, "LUMIVEX_OBJ(%s)" % short, params
    plain = re.match(r"(.*?)\s*\b(\w+)\s*\((.*)\)$", decl)
    ret, name, params = plain.groups()
    return ret, name, name, params


def parameter(function, text):
    """(type, name) of a parameter text."""
    text = text.strip()
    match = re.match(r"(.*?)(\w+)$", text)
    ctype, name = match.group(1).strip(), match.group(2)
    return ctype, name


def classify(function, ctype, name):
    """(class, kind) of a parameter."""
    bare = ctype.replace("const ", "").replace(" ", "")
    if name == "out_exception" and bare == "HApiException*":
        return "P_OUT_EXCEPTION", "K_NONE"
    if name == "eh" and bare == "ErrorHandler**":
        return "P_OUT_EH", "K_NONE"
    if (function, name) in OWNED:
        return "P_OWNED", "K_NONE"
    if bare in HANDLE_TYPES:
        return "P_HANDLE", HANDLE_TYPES[bare]
    if bare.endswith("*") and bare[:-1] in HANDLE_TYPES and bare[:-1] != "ErrorHandler*":
        return "P_HANDLE_ARRAY", HANDLE_TYPES[bare[:-1]]
    if bare == "void*" and name == "estimator":
        return "P_HANDLE", ESTIMATOR_KINDS[function.split("_")[0]]
    if bare == "void*" and name in VOID_HANDLES:
        return "P_HANDLE", VOID_HANDLES[name]
    if bare == "void*const*" and name == "templates":
        return "P_HANDLE_ARRAY", "K_TEMPLATE"
    if bare in CALLBACK_TYPES:
        return "P_CALLBACK", "K_NONE"
    if bare == "char*" and "const" in ctype:
        return "P_TEXT", "K_NONE"
    if bare == "char*const*":
        return "P_TEXTS", "K_NONE"
    if bare.endswith("*"):
        return "P_POINTER", "K_NONE"
    if bare in INTEGER_TYPES:
        return "P_INTEGER", "K_NONE"
    if bare == "bool":
        return "P_BOOL", "K_NONE"
    if bare in ("float", "double"):
        return "P_REAL", "K_NONE"
    raise SystemExit("%s: parameter '%s %s' of no known class" % (function, ctype, name))


def argument(index, ctype, cls):
    if cls in ("P_INTEGER", "P_BOOL"):
        return "(%s)a->integer[%d]" % (ctype, index)
    if cls == "P_REAL":
        return "(%s)a->real[%d]" % (ctype, index)
    if cls == "P_CALLBACK":
        return "(%s)a->callback[%d]" % (ctype, index)
    return "(%s)a->pointer[%d]" % (ctype, index)


def result(ret):
    bare = ret.replace("const ", "").replace("LUMIVEX_API", "").strip()
    if bare == "void":
        return "R_VOID", "%s;"
    if bare in ("float", "double"):
        return "R_REAL", "a->real_result = (double)%s;"
    if bare == "char*" and "const" in ret:
        return "R_TEXT", "a->pointer_result = (const void*)%s;"
    if bare.endswith("*") or bare.startswith("H"):
        return "R_POINTER", "a->pointer_result = (const void*)%s;"
    return "R_INTEGER", "a->integer_result = (int64_t)%s;"


def main():
    output, headers = sys.argv[1], sys.argv[2:]
    callers, entries = [], []
    for number, decl in enumerate(declarations(headers)):
        ret, name, callee, params = split_declaration(decl)
        plist = [] if params.strip() in ("", "void") else [parameter(name, p) for p in params.split(",")]
        classes = [classify(name, t, n) for t, n in plist]
        args = ", ".join(argument(i, t, c[0]) for i, ((t, _), c) in enumerate(zip(plist, classes)))
        rclass, form = result(ret)
        callers.append("static void call_%d(SweepArgs* a) { %s }" % (number, form % ("%s(%s)" % (callee, args))))
        described = ", ".join('{%s, %s, "%s", "%s"}' % (c, k, n, t.replace('"', ""))
                              for (t, n), (c, k) in zip(plist, classes))
        entries.append('  {"%s", %s, %d, call_%d, {%s}},' % (name, rclass, len(plist), number, described))
    with open(output, "w") as out:
        out.write("/* Written by make_call_table.py from the public headers. */\n")
        out.write('#include "call_table.h"\n\n')
        out.write("\n".join(callers))
        out.write("\n\nconst SweepFunction kSweepFunctions[] = {\n")
        out.write("\n".join(entries))
        out.write("\n};\nconst int kSweepFunctionsCount = %d;\n" % len(entries))


if __name__ == "__main__":
    main()
