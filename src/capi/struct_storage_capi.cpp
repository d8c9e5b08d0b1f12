// The struct storage getters: wrapping bodies with their own codes.
#include "capi/api_export.hpp"
#include "lumivex/struct_storage.h"
#include "sample/struct_storage.hpp"

using zorb::lumivex::apiWrap;
using zorb::lumivex::ExceptionSlot;
using zorb::lumivex::StructStorageImpl;

namespace {

// One wrap code per getter; apiWrap receives it along with the exception slot, so a failure is
// tagged with the getter it came from.
constexpr std::uint32_t kGetInt64 = 0xb2143eeb;
constexpr std::uint32_t kGetDouble = 0xd356626d;
constexpr std::uint32_t kGetPointer = 0x29298058;

// Gives read-only access, since the getters only read the storage. The two strings are the
// argument label and the type name handed to the handle lookup.
const StructStorageImpl& storageOf(HStructStorage handle) {
  return zorb::lumivex::apiHandleObject<StructStorageImpl>(handle, "storage", "StructStorage");
}

}  // namespace

extern "C" {

int64_t LUMIVEX_OBJ(StructStorage_get_int64)(HStructStorage storage, int32_t field_id,
                                             HApiException* out_exception) {
  // The slot is built from out_exception before anything else. The handle lookup runs inside the
  // lambda given to apiWrap, so a bad handle fails under this getter's code.
  ExceptionSlot exception(out_exception);
  return apiWrap<int64_t>(exception.get(), kGetInt64, [&] { return storageOf(storage).get_int64(field_id); });
}

double LUMIVEX_OBJ(StructStorage_get_double)(HStructStorage storage, int32_t field_id,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiWrap<double>(exception.get(), kGetDouble, [&] { return storageOf(storage).get_double(field_id); });
}

void* LUMIVEX_OBJ(StructStorage_get_pointer)(HStructStorage storage, int32_t field_id,
                                             HApiException* out_exception) {
  ExceptionSlot exception(out_exception);
  return apiWrap<void*>(exception.get(), kGetPointer, [&] { return storageOf(storage).get_pointer(field_id); });
}

}  // extern "C"
