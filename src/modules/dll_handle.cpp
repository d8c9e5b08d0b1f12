/*
 * Binds the library's exported C functions at run time and wraps the objects they create in
 * counted handles. DllHandle::open loads the file and resolves the exports into a table indexed by
 * ClientExport, and every call goes through fn, which casts a table entry to the export's
 * signature. Ptr shares one Shared record per object, and that record holds a reference on the
 * DllHandle, so the library stays loaded until its last object is destroyed. Exports report
 * failure through an exception-handle out-parameter, which checkException turns into zorb::Error
 * after destroying it.
 */
#include "modules/dll_handle.hpp"

#include <dlfcn.h>

#include <iostream>
#include <sstream>

#include "utils/wrap_ostream.hpp"

namespace zorb {

namespace {

// Prepended to the names of exports listed with LUMIVEX_CLIENT_OBJ to form their symbol names.
constexpr const char* kObjectPrefix = "__9c1e7b2a5d3f40e6b8a1c7d2e4f60a93_lumivex_v3_";
// Compared with the library's get_version output in createService, where a mismatch only warns.
constexpr const char* kHeaderVersion = "3.26.00";

// Built from the same list as the ClientExport enum, so kNames[i] and kPrefixed[i] describe export
// i.
const char* const kNames[] = {
#define LUMIVEX_CLIENT_OBJ(name) #name,
#define LUMIVEX_CLIENT_NYX(name) #name,
#include "modules/client_exports.inc"
#undef LUMIVEX_CLIENT_OBJ
#undef LUMIVEX_CLIENT_NYX
};

const bool kPrefixed[] = {
#define LUMIVEX_CLIENT_OBJ(name) true,
#define LUMIVEX_CLIENT_NYX(name) false,
#include "modules/client_exports.inc"
#undef LUMIVEX_CLIENT_OBJ
#undef LUMIVEX_CLIENT_NYX
};

static_assert(sizeof(kNames) / sizeof(kNames[0]) == kClientExportCount, "one name per export");

// Counts handles that are bound and not yet freed; a handle that fails to bind is never counted.
std::atomic<int> g_open_records{0};

using ExceptionHandle = void*;
using ApiObjectDestructor = void (*)(void*);
using ApiExceptionCode = std::uint32_t (*)(ExceptionHandle);
using ApiExceptionWhat = const char* (*)(ExceptionHandle);
using WriteFunc = void (*)(void*, const void*, std::uint64_t);
using GetVersion = void (*)(void*, WriteFunc, ExceptionHandle*);
using Constructor3 = void* (*)(void*, const char*, std::uint64_t, const char*, ExceptionHandle*);
using CreateWithConfig = void* (*)(void*, const char*, std::int32_t, const char* const*, const double*,
                                   ExceptionHandle*);
using AssignPointers = void (*)(void*, void**, std::uint32_t);
using CaptureWithCrop = void (*)(void*, const void*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                 std::int32_t, std::int32_t, std::int32_t, std::int32_t, void*, AssignPointers,
                                 ExceptionHandle*);
using EstimateLiveness2D = void (*)(void*, void*, std::int32_t*, float*, ExceptionHandle*);
using GetRectangle = void (*)(void*, std::int32_t*, std::int32_t*, std::int32_t*, std::int32_t*, ExceptionHandle*);

// index must be below kClientExportCount and F must match the export's real signature; neither is
// checked here.
template <class F>
F fn(const DllHandle* dll, int index) {
  return reinterpret_cast<F>(dll->function(index));
}

// Throws the exception object an export handed back, after destroying it.
void checkException(const DllHandle* dll, ExceptionHandle exception) {
  if (exception == nullptr) return;
  // Text and code are read before the destructor runs, since the handle is gone afterwards. The
  // text is copied, and a null text gives an empty message.
  const char* text = fn<ApiExceptionWhat>(dll, kExport_apiException_what)(exception);
  const std::string message = text ? text : "";
  const std::uint32_t code = fn<ApiExceptionCode>(dll, kExport_apiException_code)(exception);
  fn<ApiObjectDestructor>(dll, kExport_apiObject_destructor)(exception);
  throw Error(static_cast<std::int32_t>(code), message);
}

void* createFromConfig(const LumivexService& service, int index, const LumivexService::Config& config) {
  DllHandle* dll = service.ptr.dll();
  void* object = service.ptr.object();
  // confDir always ends with '/', so the file name is appended directly.
  const std::string path = service.confDir() + config.config_filepath;
  // Keys point into config.overrides, which outlives the call; with no overrides the export
  // receives null arrays.
  std::vector<const char*> keys;
  std::vector<double> values;
  for (const auto& o : config.overrides) {
    keys.push_back(o.first.c_str());
    values.push_back(o.second);
  }
  ExceptionHandle exception = nullptr;
  // The first argument is the service object that the new object is created from.
  void* made = fn<CreateWithConfig>(dll, index)(object, path.c_str(), static_cast<std::int32_t>(keys.size()),
                                                keys.empty() ? nullptr : keys.data(),
                                                values.empty() ? nullptr : values.data(), &exception);
  checkException(dll, exception);
  return made;
}

// The stream that get_version writes into.
class StringStreamWrap : public stl_wraps::WrapOStream {
 public:
  void write(const char* data, std::size_t size) override { text.write(data, static_cast<std::streamsize>(size)); }
  std::ostringstream text;
};

// C callback for get_version, where stream is the StringStreamWrap passed with it.
void writeToWrap(void* stream, const void* data, std::uint64_t size) {
  static_cast<StringStreamWrap*>(stream)->write(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// C callback for capture: target is the std::vector<void*> passed with it, and its contents are
// replaced by the count elements.
void assignPointers(void* target, void** elements, std::uint32_t count) {
  auto* list = static_cast<std::vector<void*>*>(target);
  list->assign(elements, elements + count);
}

}  // namespace

Error::~Error() = default;

// index must be below kClientExportCount.
const char* clientExportName(int index) { return kNames[index]; }

int DllHandle::openRecords() { return g_open_records.load(); }

DllHandle* DllHandle::open(const std::string& path) {
  // RTLD_NOW resolves the library's own undefined symbols at load, so a missing dependency fails
  // here and not at a later call.
  void* library = dlopen(path.c_str(), RTLD_NOW);
  if (library == nullptr) {
    std::string message =
        "Error in zorb::LumivexService::createService can't open dll file'" + path + "', error code: 0xbd2483c0";
    if (const char* why = dlerror()) message += std::string(" dlerror: '") + why + "'";
    throw Error(static_cast<std::int32_t>(0xbd2483c0), message);
  }
  // The handle starts with count 1, the reference returned to the caller.
  DllHandle* dll = new DllHandle();
  dll->library_path = path;
  dll->library = library;
  for (int i = 0; i < kClientExportCount; ++i) {
    // Exports resolve in enum order, so each table index equals its ClientExport value.
    const std::string symbol = kPrefixed[i] ? std::string(kObjectPrefix) + kNames[i] : std::string(kNames[i]);
    void* address = dlsym(library, symbol.c_str());
    if (address == nullptr) {
      // Closed again before the error leaves.
      delete dll;
      throw Error(static_cast<std::int32_t>(0x5146c155), "Error in zorb::LumivexService::createService can't find symbol '" +
                                                              std::string(kNames[i]) + "' in dll '" + path +
                                                              "', error code: 0x5146c155");
    }
    dll->table[i] = address;
  }
  // Counted only after every export is bound.
  g_open_records.fetch_add(1);
  return dll;
}

DllHandle::~DllHandle() {
  if (library != nullptr) dlclose(library);
}

void DllHandle::release() {
  // fetch_sub returns the previous value, so 1 means this was the last reference; acq_rel makes
  // earlier uses visible before the delete.
  if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    g_open_records.fetch_sub(1);
    delete this;
  }
}

// The new Shared starts at count 1 and takes its own reference on dll; any reference the caller
// held stays the caller's.
Ptr::Ptr(DllHandle* dll, void* object) : shared(new Shared{dll, object}) { dll->retain(); }

Ptr::Ptr(const Ptr& other) : shared(other.shared) {
  if (shared) shared->count.fetch_add(1, std::memory_order_relaxed);
}

// Incrementing other first keeps the record alive when both handles already share it, because drop
// may bring the count to zero.
Ptr& Ptr::operator=(const Ptr& other) {
  if (this != &other) {
    if (other.shared) other.shared->count.fetch_add(1, std::memory_order_relaxed);
    drop();
    shared = other.shared;
  }
  return *this;
}

Ptr::~Ptr() { drop(); }

// shared is cleared first, so the handle is empty whatever the count was.
void Ptr::drop() {
  Shared* s = shared;
  shared = nullptr;
  if (s == nullptr || s->count.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The object is destroyed through the library before the library reference is released, because
  // the destructor is one of its exports; a null object skips this step.
  if (s->object != nullptr) fn<ApiObjectDestructor>(s->dll, kExport_apiObject_destructor)(s->object);
  s->dll->release();
  delete s;
}

// Called before each export call on the object, so an empty handle throws instead of passing null.
void* Ptr::object() const {
  if (get() == nullptr)
    throw Error(static_cast<std::int32_t>(0xef621abe),
                "Error: Ptr::operator-> called with NULL pointer stored, error code: 0xef621abe.");
  return get();
}

void* Ptr::objectRef() const {
  if (get() == nullptr)
    throw Error(static_cast<std::int32_t>(0xb3fe4d07),
                "Error: Ptr::operator* called with NULL pointer stored, error code: 0xb3fe4d07.");
  return get();
}

// open leaves dll at count 1. Ptr adds a second reference, the release drops the first, and dll is
// cleared so the catch cannot release it twice. If the constructor fails, the catch drops the only
// reference and the library is closed.
LumivexService LumivexService::createService(const std::string& dll_path, const std::string& conf_dir_path) {
  DllHandle* dll = DllHandle::open(dll_path);
  LumivexService service;
  // An empty directory means the working directory, and "conf" becomes "conf/".
  service.conf_dir = conf_dir_path.empty() ? "./" : conf_dir_path;
  if (service.conf_dir.back() != '/') service.conf_dir += '/';
  try {
    ExceptionHandle exception = nullptr;
    void* object = fn<Constructor3>(dll, kExport_LumivexService_constructor3)(nullptr, service.conf_dir.c_str(), 0,
                                                                              dll_path.c_str(), &exception);
    checkException(dll, exception);
    service.ptr = Ptr(dll, object);
    dll->release();  // the handle holds the record now
    dll = nullptr;
    StringStreamWrap version;
    // Goes through the service's handle because dll is null by now.
    fn<GetVersion>(service.ptr.dll(), kExport_get_version)(&version, &writeToWrap, &exception);
    checkException(service.ptr.dll(), exception);
    // A mismatch only writes to standard error, and the service is still returned.
    if (version.text.str() != kHeaderVersion)
      std::cerr << "WARNING: The version in the header does not match the version in the library. Header version: "
                << kHeaderVersion << ", library version: " << version.text.str() << std::endl;
  } catch (...) {
    if (dll != nullptr) dll->release();
    throw;
  }
  return service;
}

Capturer LumivexService::createCapturer(const Config& config) const {
  // The new Ptr adds one more reference on the same library.
  return Capturer(Ptr(ptr.dll(), createFromConfig(*this, kExport_LumivexService_createCapturerE, config)));
}

Liveness2DEstimator LumivexService::createLiveness2DEstimator(const Config& config) const {
  return Liveness2DEstimator(
      Ptr(ptr.dll(), createFromConfig(*this, kExport_LumivexService_createLiveness2DEstimatorE, config)));
}

std::vector<RawSample> Capturer::capture(const RawImage& image) const {
  void* object = ptr.object();
  DllHandle* dll = ptr.dll();
  // Checked after object(), so an empty capturer fails first.
  if (image.data == nullptr)
    throw Error(static_cast<std::int32_t>(0x02a169c4),
                "Assertion 'data' failed (RawImage with NULL data used), error code: 0x02a169c4.");
  std::vector<void*> pointers;
  ExceptionHandle exception = nullptr;
  fn<CaptureWithCrop>(dll, kExport_Capturer_capture_raw_image_with_crop)(
      object, image.data, image.width, image.height, image.format, image.with_crop ? 1 : 0, image.crop_info_offset_x,
      image.crop_info_offset_y, image.crop_info_data_image_width, image.crop_info_data_image_height, &pointers,
      &assignPointers, &exception);
  // Samples already handed over are owned here, also when an error follows.
  std::vector<RawSample> samples;
  // Each sample gets its own Ptr and thus its own library reference.
  for (void* p : pointers) samples.emplace_back(Ptr(dll, p));
  checkException(dll, exception);
  return samples;
}

std::pair<std::int32_t, float> Liveness2DEstimator::estimateLiveness(const RawSample& sample) const {
  // Zero-initialised outputs that the export writes into.
  std::int32_t verdict = 0;
  float score = 0;
  ExceptionHandle exception = nullptr;
  fn<EstimateLiveness2D>(ptr.dll(), kExport_Liveness2DEstimator_estimateLiveness)(ptr.object(), sample.ptr.object(),
                                                                                  &verdict, &score, &exception);
  checkException(ptr.dll(), exception);
  return {verdict, score};
}

void RawSample::getRectangle(std::int32_t& x, std::int32_t& y, std::int32_t& width, std::int32_t& height) const {
  ExceptionHandle exception = nullptr;
  // Writes straight into the caller's variables.
  fn<GetRectangle>(ptr.dll(), kExport_RawSample_getRectangle)(ptr.object(), &x, &y, &width, &height, &exception);
  checkException(ptr.dll(), exception);
}

}  // namespace zorb
