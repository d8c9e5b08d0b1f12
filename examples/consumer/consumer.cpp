// Creates a Context from JSON text, reads a value back and destroys it, with
// the C interface wrapped in small owning types.
#include <lumivex/nyx_context.h>

#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Copies the message into a std::string before deleting the handler, so the exception text
// outlives the handler object.
void check(ErrorHandler* eh) {
  if (!eh) return;
  std::string message = NYXException_getMessage(eh);
  NYXException_deleteException(eh);
  throw std::runtime_error(message);
}

struct ContextDeleter {
  // Destroy errors are freed and dropped instead of thrown, because a throw from a deleter during
  // stack unwinding would end the program.
  void operator()(NYXContextObject* ctx) const {
    ErrorHandler* eh = nullptr;
    NYXContext_destroy(ctx, &eh);
    if (eh) NYXException_deleteException(eh);
  }
};
using Context = std::unique_ptr<NYXContextObject, ContextDeleter>;

}  // namespace

// The function-try-block catches every exception thrown by check, prints it and returns 1; ctx has
// already been released by unwinding when the handler runs.
int main(int argc, char** argv) try {
  const std::string path = argc > 1 ? argv[1] : "consumer_cpp.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before createFromJsonFile reads it.
  std::ofstream(path) << R"({"name": "consumer", "sizes": [3, 5, 7]})";

  ErrorHandler* eh = nullptr;
  Context ctx(NYXContext_createFromJsonFile(path.c_str(), &eh));
  check(eh);
  HContext sizes = NYXContext_getByKey(ctx.get(), "sizes", &eh);
  check(eh);
  // Index 2 of [3, 5, 7] is 7, the value the exit status checks.
  HContext last = NYXContext_getByIndex(sizes, 2, &eh);
  check(eh);
  const int64_t value = NYXContext_getLong(last, &eh);
  check(eh);
  HContext name_node = NYXContext_getByKey(ctx.get(), "name", &eh);
  check(eh);
  // The returned text is copied into a std::string straight away.
  const std::string name = NYXContext_getStr(name_node, &eh);
  check(eh);
  std::cout << name << ": sizes[2] = " << value << "\n";
  return value == 7 ? 0 : 1;
} catch (const std::exception& e) {
  std::cerr << e.what() << "\n";
  return 1;
}
