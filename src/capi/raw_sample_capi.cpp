// The face sample exports: each forwards to one operation of the sample,
// which wraps with its own code; save and the cuts are stream bodies.
#include <memory>

#include "capi/api_export.hpp"
#include "capi/nyx_handles.hpp"
#include "capi/raw_image_args.hpp"
#include "lumivex/raw_sample.h"
#include "sample/raw_sample.hpp"

using zorb::lumivex::apiException;
using zorb::lumivex::apiForward;
using zorb::lumivex::apiForwardChecked;
using zorb::lumivex::apiHandleObject;
using zorb::lumivex::apiHandleObjectOrNull;
using zorb::lumivex::apiObject;
using zorb::lumivex::apiRequire;
using zorb::lumivex::apiStreamOut;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::rawImage;
using zorb::lumivex::RawImageArgs;
using zorb::lumivex::RawSampleImpl;
using zorb::stl_wraps::WrapOStream;

namespace {

using namespace zorb::lumivex::raw_sample_wrap;

// Resolves a sample handle through apiHandleObject, naming the argument "sample" and the expected
// kind "RawSample" for its checks.
RawSampleImpl& sampleOf(HRawSample handle) { return apiHandleObject<RawSampleImpl>(handle, "sample", "RawSample"); }

// A forwarding body whose checks resolve the sample (and whatever `checks`
// adds) under the operation's wrap code W before op reaches the sample.
template <class R, class Checks, class Op>
R forward(HRawSample sample, HApiException* out_exception, std::uint32_t wrap_code, Checks&& checks, Op&& op) {
  // The slot's pointer is given both to the wrapper and to the sample's operation, so a failure
  // from either is delivered through out_exception.
  ExceptionSlot exception(out_exception);
  // Stays null until the checks lambda sets it; op dereferences it only after the checks have run.
  RawSampleImpl* s = nullptr;
  return apiForwardChecked<R>(
      exception.get(), wrap_code,
      [&] {
        s = &sampleOf(sample);
        // Extra argument checks run after the sample is resolved, so a bad sample handle is
        // reported before a null output pointer.
        checks();
      },
      [&] { return op(*s, exception.get()); });
}

// The checks of the getters that take no output pointers.
void noChecks() {}

// Hands the sample's landmark buffer to the application's float receiver.
struct FloatsReceiver {
  // The application's opaque vector, passed back unchanged to assign.
  void* points_vector;
  lumivex_assign_floats_vector_func assign;
  // Trampoline handed to the sample together with the receiver's address; self must point to a
  // FloatsReceiver.
  static void deliver(void* self, const float* data, std::int32_t count) {
    auto* r = static_cast<FloatsReceiver*>(self);
    // A negative count is clamped to 0 before widening: -1 would otherwise become 2^64-1, while
    // 136 stays 136.
    r->assign(r->points_vector, data, count < 0 ? 0 : static_cast<std::uint64_t>(count));
  }
};

// Shared body of both original-image cut exports. The image arrives already packed by rawImage,
// and the output goes through a stream under the original-image cut's wrap code.
void cutFromOriginal(HRawSample sample, const RawImageArgs& a, void* stream, lumivex_write_func write_func,
                     int32_t image_format, int32_t cut_type, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The sample is resolved inside the stream body, so a bad handle is reported with this cut's
  // wrap code.
  apiStreamOut<void>(stream, write_func, exception.get(), kWrapCutFaceImageOriginal, [&](WrapOStream& out) {
    sampleOf(sample).cutFaceImage(a.data, a.image_width, a.image_height, a.format, a.with_crop, a.offset_x, a.offset_y,
                                  a.data_width, a.data_height, out, image_format, cut_type, exception.get());
  });
}

}  // namespace

extern "C" {

void LUMIVEX_OBJ(RawSample_getRectangle)(HRawSample sample, int32_t* x, int32_t* y, int32_t* width,
                                         int32_t* height, HApiException* out_exception) {
  // Each output pointer is required in turn, x, y, width and then height, after the sample is
  // resolved.
  return forward<void>(
      sample, out_exception, kWrapGetRectangle,
      [&] {
        apiRequire(x, "x");
        apiRequire(y, "y");
        apiRequire(width, "width");
        apiRequire(height, "height");
      },
      [&](RawSampleImpl& s, apiException** e) { return s.getRectangle(x, y, width, height, e); });
}

// Runs through apiWrap rather than forward: the sample is resolved, then the receiver function is
// asserted, then the landmarks are delivered through FloatsReceiver.
void LUMIVEX_OBJ(RawSample_getLandmarks)(HRawSample sample, void* points_vector,
                                         lumivex_assign_floats_vector_func assign_floats_vector_func,
                                         HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  // The receiver is a local of this export, so its address is valid only while the export runs.
  FloatsReceiver receiver{points_vector, assign_floats_vector_func};
  zorb::lumivex::apiWrap<void>(exception.get(), kWrapGetLandmarks, [&] {
    RawSampleImpl& s = sampleOf(sample);
    // Only the function pointer is asserted; points_vector is passed through as given, even when
    // NULL.
    NYX_ASSERT(assign_floats_vector_func, 0x3e4f1a27);
    s.getLandmarks(&receiver, &FloatsReceiver::deliver, exception.get());
  });
}

// Same steps as getLandmarks, under the iris wrap code.
void LUMIVEX_OBJ(RawSample_getIrisLandmarks)(HRawSample sample, void* points_vector,
                                             lumivex_assign_floats_vector_func assign_floats_vector_func,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  FloatsReceiver receiver{points_vector, assign_floats_vector_func};
  zorb::lumivex::apiWrap<void>(exception.get(), kWrapGetIrisLandmarks, [&] {
    RawSampleImpl& s = sampleOf(sample);
    NYX_ASSERT(assign_floats_vector_func, 0x3e4f1a27);
    s.getIrisLandmarks(&receiver, &FloatsReceiver::deliver, exception.get());
  });
}

// Both coordinate outputs are required after the sample resolves; the right-eye export below
// follows the same pattern.
void LUMIVEX_OBJ(RawSample_getLeftEye)(HRawSample sample, float* x, float* y, HApiException* out_exception) {
  return forward<void>(
      sample, out_exception, kWrapGetLeftEye,
      [&] {
        apiRequire(x, "x");
        apiRequire(y, "y");
      },
      [&](RawSampleImpl& s, apiException** e) { return s.getLeftEye(x, y, e); });
}

void LUMIVEX_OBJ(RawSample_getRightEye)(HRawSample sample, float* x, float* y, HApiException* out_exception) {
  return forward<void>(
      sample, out_exception, kWrapGetRightEye,
      [&] {
        apiRequire(x, "x");
        apiRequire(y, "y");
      },
      [&](RawSampleImpl& s, apiException** e) { return s.getRightEye(x, y, e); });
}

// All three angle outputs are required before the sample is read.
void LUMIVEX_OBJ(RawSample_getAngles)(HRawSample sample, float* yaw, float* pitch, float* roll,
                                      HApiException* out_exception) {
  return forward<void>(
      sample, out_exception, kWrapGetAngles,
      [&] {
        apiRequire(yaw, "yaw");
        apiRequire(pitch, "pitch");
        apiRequire(roll, "roll");
      },
      [&](RawSampleImpl& s, apiException** e) { return s.getAngles(yaw, pitch, roll, e); });
}

// The getters with no output pointers (ID, type, score, frame ID) pass noChecks, so only the
// sample handle is validated.
int32_t LUMIVEX_OBJ(RawSample_getID)(HRawSample sample, HApiException* out_exception) {
  return forward<int32_t>(sample, out_exception, kWrapGetId, noChecks,
                          [&](RawSampleImpl& s, apiException** e) { return s.getID(e); });
}

int32_t LUMIVEX_OBJ(RawSample_getType)(HRawSample sample, HApiException* out_exception) {
  return forward<int32_t>(sample, out_exception, kWrapGetType, noChecks,
                          [&](RawSampleImpl& s, apiException** e) { return s.getType(e); });
}

float LUMIVEX_OBJ(RawSample_getScore)(HRawSample sample, HApiException* out_exception) {
  return forward<float>(sample, out_exception, kWrapGetScore, noChecks,
                        [&](RawSampleImpl& s, apiException** e) { return s.getScore(e); });
}

float LUMIVEX_OBJ(RawSample_getFaceVisibilityScore)(HRawSample sample, HApiException* out_exception) {
  // The reading cannot fail and leaves out_exception as it is; only a handle
  // that names no live sample is reported (wrap code 0x3f6d1a52), with 0.
  if (const RawSampleImpl* s = apiHandleObjectOrNull<RawSampleImpl>(sample)) return s->getFaceVisibilityScore(nullptr);
  // With no slot there is nowhere to report a bad handle, so nothing is wrapped.
  if (out_exception != nullptr) {
    ExceptionSlot exception(out_exception);
    // sampleOf is run again only to raise the bad-handle failure under this export's wrap code.
    zorb::lumivex::apiWrap<void>(exception.get(), kWrapGetFaceVisibilityScore, [&] { sampleOf(sample); });
  }
  // Returned both for a bad handle and when out_exception is NULL.
  return 0.0f;
}

void LUMIVEX_OBJ(RawSample_getFaceCutRectangle)(HRawSample sample, int32_t cut_type, float* corners,
                                                HApiException* out_exception) {
  // Only the corners buffer is required; cut_type goes to the sample unchecked here.
  return forward<void>(
      sample, out_exception, kWrapGetFaceCutRectangle, [&] { apiRequire(corners, "corners"); },
      [&](RawSampleImpl& s, apiException** e) { return s.getFaceCutRectangle(cut_type, corners, e); });
}

void LUMIVEX_OBJ(RawSample_save)(HRawSample sample, void* stream, lumivex_write_func write_func,
                                 int32_t image_format, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kWrapSave, [&](WrapOStream& out) {
    // The full save passes false for the flag and the neutral transform: translation 0, 0 and
    // scale 1.
    sampleOf(sample).save(out, image_format, false, exception.get(), 0.0, 0.0, 1.0);
  });
}

void LUMIVEX_OBJ(RawSample_save_without_image)(HRawSample sample, void* stream, lumivex_write_func write_func,
                                               HApiException* out_exception, double space_translation_x,
                                               double space_translation_y, double space_scale) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kWrapSave, [&](WrapOStream& out) {
    // The image-less form passes -1 as the format, true for the flag and the caller's transform.
    // It shares kWrapSave, so failures of both saves carry one wrap code.
    sampleOf(sample).save(out, -1, true, exception.get(), space_translation_x, space_translation_y, space_scale);
  });
}

int32_t LUMIVEX_OBJ(RawSample_getFrameID)(HRawSample sample, HApiException* out_exception) {
  return forward<int32_t>(sample, out_exception, kWrapGetFrameId, noChecks,
                          [&](RawSampleImpl& s, apiException** e) { return s.getFrameID(e); });
}

int32_t LUMIVEX_OBJ(RawSample_hasOriginalImage)(HRawSample sample, HApiException* out_exception) {
  // The C result is 1 or 0 rather than a bool.
  return forward<int32_t>(sample, out_exception, kWrapHasOriginalImage, noChecks,
                          [&](RawSampleImpl& s, apiException** e) { return s.hasOriginalImage(e) ? 1 : 0; });
}

void LUMIVEX_OBJ(RawSample_getOriginalImage)(HRawSample sample, int32_t* rows, int32_t* cols, int32_t* type,
                                             const void** data, HApiException* out_exception) {
  return forward<void>(
      sample, out_exception, kWrapGetOriginalImage,
      [&] {
        apiRequire(rows, "rows");
        apiRequire(cols, "cols");
        apiRequire(type, "type");
        apiRequire(data, "data");
      },
      [&](RawSampleImpl& s, apiException** e) {
        // The image is read into a local first, so the caller's *data changes only on success.
        const unsigned char* pixels = nullptr;
        s.getOriginalImage(rows, cols, type, &pixels, e);
        // On failure the caller's data pointer keeps its earlier value.
        if (*e == nullptr) *data = pixels;
      });
}

void LUMIVEX_OBJ(RawSample_cutFaceImage)(HRawSample sample, void* stream, lumivex_write_func write_func,
                                         int32_t* width, int32_t* height, int32_t image_format, int32_t color_model,
                                         int32_t cut_type, HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  apiStreamOut<void>(stream, write_func, exception.get(), kWrapCutFaceImage, [&](WrapOStream& out) {
    // The sample is resolved before width and height are required. Here both checks run inside the
    // stream body rather than in a separate checks step.
    RawSampleImpl& s = sampleOf(sample);
    apiRequire(width, "width");
    apiRequire(height, "height");
    s.cutFaceImage(out, width, height, image_format, color_model, cut_type, exception.get());
  });
}

void LUMIVEX_OBJ(RawSample_cutFaceImage_original_raw_image)(HRawSample sample, const void* data,
                                                            int32_t image_width, int32_t image_height,
                                                            int32_t format, void* stream,
                                                            lumivex_write_func write_func, int32_t image_format,
                                                            int32_t cut_type, HApiException* out_exception) {
  // The four-argument rawImage gives with_crop false and -1 for the four crop values.
  cutFromOriginal(sample, rawImage(data, image_width, image_height, format), stream, write_func, image_format,
                  cut_type, out_exception);
}

void LUMIVEX_OBJ(RawSample_cutFaceImage_original_raw_image_with_crop)(
    HRawSample sample, const void* data, int32_t image_width, int32_t image_height, int32_t format,
    int32_t with_crop, int32_t offset_x, int32_t offset_y, int32_t data_width, int32_t data_height, void* stream,
    lumivex_write_func write_func, int32_t image_format, int32_t cut_type, HApiException* out_exception) {
  // Any nonzero with_crop, for example 2, becomes true in rawImage.
  cutFromOriginal(sample,
                  rawImage(data, image_width, image_height, format, with_crop, offset_x, offset_y, data_width,
                           data_height),
                  stream, write_func, image_format, cut_type, out_exception);
}

HRawSample LUMIVEX_OBJ(RawSample_downscaleToPreferredSize)(HRawSample sample, HApiException* out_exception) {
  return forward<HRawSample>(
      sample, out_exception, kWrapDownscaleToPreferredSize, noChecks, [&](RawSampleImpl& s, apiException** e) {
        // The result is cast up to apiObject before it becomes a handle, so the handle holds the
        // address of the apiObject base.
        return reinterpret_cast<HRawSample>(static_cast<apiObject*>(s.downscaleToPreferredSize(e)));
      });
}

// A Context only when the description was written whole; otherwise null and
// nothing to release. The description starts with the sample's rectangle, so
// a bad handle is reported with that operation's wrap code.
HContext LUMIVEX_OBJ(RawSample_toContext)(HRawSample sample, HApiException* out_exception) {
  return forward<HContext>(sample, out_exception, kWrapGetRectangle, noChecks,
                           [&](RawSampleImpl& s, apiException** slot) -> HContext {
                             // The unique_ptr deletes the Context if toContext fails or throws.
                             auto ctx = std::make_unique<nyx::data::context::v2::Context>();
                             s.toContext(*ctx, slot);
                             // A partly written Context is discarded rather than returned.
                             if (*slot != nullptr) return nullptr;
                             // handOver records the Context as an application-owned root, so it is
                             // later released through the Context destroy path.
                             return nyx::capi::handOver(ctx.release());
                           });
}

}  // extern "C"
