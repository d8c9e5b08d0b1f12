// The Context C functions: creation, JSON text, structure, values, type tests,
// typed reads, data pointers, templates, copies and element access. Each is a
// thin shell over the Context tree, wrapped by nyxWrap with its own code.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi/nyx_handles.hpp"
#include "capi/nyx_wrap.hpp"
#include "data/context_json.hpp"
#include "data/image_blob.hpp"
#include "data/template.hpp"
#include "lumivex/nyx_context.h"
#include "modules/recognition/resizable_template_index.hpp"
#include "utils/api_handle.hpp"
#include "utils/handle_registry.hpp"

using nyx::capi::Context;
using nyx::capi::contextOf;
using nyx::capi::handleOf;
using nyx::capi::nyxWrap;
using nyx::capi::textArg;

namespace {

using IndexPtr = nyx::modules::ResizableTemplateIndex*;
using DataPtr = std::shared_ptr<unsigned char>;
using TemplatePtr = std::shared_ptr<nyx::data::Template>;

// Longest accepted text with its terminating zero.
constexpr std::size_t kMaxStrSize = 65535;

// Wrap codes.
constexpr std::uint32_t kCreate = 0x56234801;
// Each function below passes its own code from this list to nyxWrap, except NYXContext_destroy,
// which passes kDestroy to nyxRelease.
constexpr std::uint32_t kDestroy = 0x2dc17586;
constexpr std::uint32_t kSerializeToJson = 0x5470a78f;
constexpr std::uint32_t kGetByKey = 0xb2a4ab43;
constexpr std::uint32_t kClear = 0xe1c280d4;
constexpr std::uint32_t kReserve = 0x261b9c3c;
constexpr std::uint32_t kEmpty = 0x1b8c0081;
constexpr std::uint32_t kCompare = 0xe9917e95;
constexpr std::uint32_t kPutStr = 0xaa600d43;
constexpr std::uint32_t kPutLong = 0x88df0572;
constexpr std::uint32_t kPutDouble = 0x75a049e2;
constexpr std::uint32_t kPutBool = 0xccc7e754;
constexpr std::uint32_t kPutDynamicTemplateIndex = 0x4f551e44;
constexpr std::uint32_t kGetLength = 0xd45f61aa;
constexpr std::uint32_t kGetKeys = 0xd48f61aa;
constexpr std::uint32_t kIsNone = 0x96fac41a;
constexpr std::uint32_t kIsArray = 0x96fac41b;
constexpr std::uint32_t kIsObject = 0x96fac41c;
constexpr std::uint32_t kIsBool = 0x96fac42c;
constexpr std::uint32_t kIsLong = 0x96fac43c;
constexpr std::uint32_t kIsUnsignedLong = 0x96fac43d;
constexpr std::uint32_t kIsDouble = 0x96fac44c;
constexpr std::uint32_t kIsString = 0x96fac45c;
constexpr std::uint32_t kIsDataPtr = 0x96fac46c;
constexpr std::uint32_t kIsDynamicTemplateIndex = 0x96fbc46c;
constexpr std::uint32_t kIsContextTemplate = 0x96fdc46c;
constexpr std::uint32_t kGetStr = 0x9097d24a;
constexpr std::uint32_t kGetLong = 0x2353ead7;
constexpr std::uint32_t kGetUnsignedLong = 0x2353ead8;
constexpr std::uint32_t kGetDouble = 0xd4fbd56c;
constexpr std::uint32_t kGetBool = 0xfe8d07c6;
constexpr std::uint32_t kGetDynamicTemplateIndex = 0x51337370;
constexpr std::uint32_t kAllocDataPtr = 0x4655ae44;
constexpr std::uint32_t kPutDataPtr = 0x4c551e44;  // also putConstDataPtr
constexpr std::uint32_t kPutContextTemplate = 0x4f651e44;
constexpr std::uint32_t kGetStrSize = 0x8fc91369;
constexpr std::uint32_t kGetDataPtr = 0x51228370;
constexpr std::uint32_t kCopy = 0x06e0b1ce;
constexpr std::uint32_t kClone = 0xf52416f4;
constexpr std::uint32_t kPushBack = 0x6b8d124a;
constexpr std::uint32_t kGetByIndex = 0x6ba98764;
constexpr std::uint32_t kGetOrInsertByKey = 0xcb1ec66f;
constexpr std::uint32_t kContains = 0xcab1f006;
constexpr std::uint32_t kGetContextTemplate = 0x51337370;
constexpr std::uint32_t kErase = 0x0d744c41;

// Every refusal here that is not an rassert::Error is raised through this function as a
// std::runtime_error carrying the text, and it unwinds out of the lambda given to nyxWrap.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// Key list of NYXContext_getKeys under construction: freed unless released.
class KeyList {
 public:
  // The count is checked against SIZE_MAX / sizeof(char*) before the multiplication, so size *
  // sizeof(char*) cannot wrap; with 8-byte pointers a count of 3 asks for 24 bytes. A zero count
  // asks for 1 byte, so a null result always means failure. Every slot starts null so the
  // destructor can free all of them however many set() filled.
  explicit KeyList(std::uint64_t count) : size(static_cast<std::size_t>(count)) {
    if (count > SIZE_MAX / sizeof(char*)) throw std::bad_alloc();
    keys = static_cast<char**>(std::malloc(size == 0 ? 1 : size * sizeof(char*)));
    if (keys == nullptr) throw std::bad_alloc();
    for (std::size_t i = 0; i < size; ++i) keys[i] = nullptr;
  }
  KeyList(const KeyList&) = delete;
  KeyList& operator=(const KeyList&) = delete;
  // Runs when getKeys fails partway, for example when the iterator ends early or a key copy fails.
  // It frees each copied key and then the array; unfilled slots are null, so free() ignores them.
  // After release() it does nothing.
  ~KeyList() {
    if (keys == nullptr) return;
    for (std::size_t i = 0; i < size; ++i) std::free(keys[i]);
    std::free(keys);
  }
  // i must be below the count given to the constructor; nothing checks it. A key holding "a\0b" is
  // stored as "a". Each copy comes from malloc, so the caller releases it with free().
  void set(std::size_t i, const std::string& key) {
    // Up to the key's first zero byte.
    const std::size_t length = std::strlen(key.c_str());
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) throw std::bad_alloc();
    std::memcpy(copy, key.c_str(), length);
    copy[length] = '\0';
    keys[i] = copy;
  }
  // Hands over the array and every string in it, all allocated with malloc. The null left behind
  // stops the destructor from freeing what the caller now owns.
  char** release() noexcept {
    char** out = keys;
    keys = nullptr;
    return out;
  }

 private:
  // Slot count, kept so the destructor knows how many entries to free.
  std::size_t size;
  // Stays null after release(); the destructor tests for that.
  char** keys = nullptr;
};

// Whether `target` lies in the tree of `root` (root included), looking
// through blobs.
bool treeHolds(const Context& root, const Context* target) {
  // An explicit stack instead of recursion, so a deep tree cannot exhaust the call stack. A node
  // that has a blob() is followed only into the Context describing it, not into map or array
  // children. Example: for root {a: [x]}, the stack visits root, then a, then x.
  std::vector<const Context*> pending{&root};
  while (!pending.empty()) {
    const Context* c = pending.back();
    pending.pop_back();
    if (c == target) return true;
    const Context::ContextBase* n = c->node();
    if (n == nullptr) continue;
    if (const Context* describing = const_cast<Context::ContextBase*>(n)->blob()) {
      pending.push_back(describing);
    } else if (const auto* map = dynamic_cast<const Context::MapContextBase*>(n)) {
      for (const auto& entry : map->map) pending.push_back(&entry.second);
    } else if (const auto* array = dynamic_cast<const Context::VectorContextBase*>(n)) {
      for (const auto& element : array->elements) pending.push_back(&element);
    }
  }
  return false;
}

// The size check matters where size_t is narrower than 64 bits, since the cast would otherwise
// truncate. The address is read before the move because the move leaves copy empty. Assigning to
// ctx replaces any value it held before.
void* storeCopy(Context& ctx, const void* data, std::uint64_t size) {
  if (size > SIZE_MAX) throw std::bad_alloc();
  DataPtr copy = nyx::data::copyToOwnedBlob(data, static_cast<std::size_t>(size));
  void* address = copy.get();
  ctx = std::move(copy);
  return address;
}

}  // namespace

extern "C" {

// --- creation, JSON text ------------------------------------------------------

HContext NYXContext_create(ErrorHandler** eh) {
  // The new Context belongs to the caller through the returned handle until NYXContext_destroy is
  // called.
  return nyxWrap<HContext>(eh, kCreate, [] { return nyx::capi::handOver(new Context()); });
}

// A null handle does nothing. Otherwise takeBack turns the handle back into the Context pointer,
// which is then deleted.
void NYXContext_destroy(HContext ctx, ErrorHandler** eh) {
  nyx::capi::nyxRelease(eh, kDestroy, [&] {
    if (ctx != nullptr) delete nyx::capi::takeBack(ctx);
  });
}

// The text is copied with its terminating zero (size() + 1 bytes) into a buffer from new char[],
// not from malloc.
char* NYXContext_serializeToJson(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<char*>(eh, kSerializeToJson, [&] {
    const std::string text = nyx::data::contextToJson(*contextOf(ctx), -1, ' ', false);
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
  });
}

// --- structure ------------------------------------------------------------------

HContext NYXContext_getByKey(HContext ctx, const char* key, ErrorHandler** eh) {
  // Uses at() rather than operator[], so a missing key is not added here, unlike
  // NYXContext_getOrInsertByKey.
  return nyxWrap<HContext>(eh, kGetByKey,
                           [&] { return handleOf(contextOf(ctx)->at(textArg(key))); });
}

// operator[] with a key can add the entry when it is missing, so a read can change the tree.
HContext NYXContext_getOrInsertByKey(HContext ctx, const char* key, ErrorHandler** eh) {
  return nyxWrap<HContext>(eh, kGetOrInsertByKey,
                           [&] { return handleOf((*contextOf(ctx))[textArg(key)]); });
}

// The 32-bit index is widened to int64 before it reaches operator[]; a negative index is passed on
// unchanged.
HContext NYXContext_getByIndex(HContext ctx, int32_t index, ErrorHandler** eh) {
  return nyxWrap<HContext>(eh, kGetByIndex, [&] {
    return handleOf((*contextOf(ctx))[static_cast<std::int64_t>(index)]);
  });
}

// Called through a const pointer, so the const overload of contains is the one chosen.
bool NYXContext_contains(HContext ctx, const char* key, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kContains, [&] {
    const std::string k = textArg(key);
    return static_cast<const Context*>(contextOf(ctx))->contains(k);
  });
}

void NYXContext_erase(HContext ctx, const char* key, ErrorHandler** eh) {
  nyxWrap<void>(eh, kErase, [&] {
    const std::string k = textArg(key);
    contextOf(ctx)->erase(k);
  });
}

// With copy set, the const-reference overload is used and item is left as it was. Otherwise item
// is moved, but only after checking that neither the target nor its effective Context lies inside
// item's tree. Example: if target is a child of item, moving item into target would put item
// inside itself.
void NYXContext_pushBack(HContext target, HContext item, bool copy, ErrorHandler** eh) {
  nyxWrap<void>(eh, kPushBack, [&] {
    Context& to = *contextOf(target);
    Context& from = *contextOf(item);
    if (copy) {
      to.push_back(static_cast<const Context&>(from));
      return;
    }
    // Moving a Context into its own tree would make it contain itself.
    if (treeHolds(from, &to) || treeHolds(from, &to.effective()))
      fail("push_back() of an item that contains the called Context");
    to.push_back(std::move(from));
  });
}

// Clearing is done by release() on the Context, and it is not limited to containers.
void NYXContext_clear(HContext ctx, ErrorHandler** eh) {
  nyxWrap<void>(eh, kClear, [&] { contextOf(ctx)->release(); });
}

// A count above SIZE_MAX would be truncated by the cast, so it is refused with the same exception
// type std::vector::reserve uses.
void NYXContext_reserve(HContext ctx, uint64_t count, ErrorHandler** eh) {
  nyxWrap<void>(eh, kReserve, [&] {
    if (count > SIZE_MAX) throw std::length_error("vector::reserve");
    contextOf(ctx)->reserve(static_cast<std::size_t>(count));
  });
}

// The tests run in order. A none value is empty, and an inline value never is. A Context with no
// effective node reports whatever its effective Context reports. A node whose typeHash is all ones
// is empty only when its size is 0, and any other node is not empty.
bool NYXContext_empty(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kEmpty, [&] {
    const Context& c = *contextOf(ctx);
    if (c.isEmpty()) return true;
    if (c.isInline()) return false;
    const Context::ContextBase* n = c.effectiveNode();
    if (n == nullptr) return c.effective().isEmpty();
    if (n->typeHash() == ~std::uint64_t{0}) return n->size() == 0;
    return false;
  });
}

// The size comes straight from size(), widened to 64 bits.
uint64_t NYXContext_getLength(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<uint64_t>(eh, kGetLength,
                           [&] { return static_cast<uint64_t>(contextOf(ctx)->size()); });
}

// Only node Contexts can list keys. A count above size() is refused before any allocation. Exactly
// count keys are copied in iteration order, and a count of 0 returns a valid array with no
// entries. If the iterator runs out early, KeyList frees everything copied so far.
char** NYXContext_getKeys(HContext ctx, uint64_t count, ErrorHandler** eh) {
  return nyxWrap<char**>(eh, kGetKeys, [&] {
    Context& c = *contextOf(ctx);
    if (!c.isNode()) fail("kvbegin() is not applicable for the called Context");
    Context::kv_iterator it = c.kvbegin();
    const Context::kv_iterator end = c.kvend();
    // The count is checked before anything is allocated or written.
    if (count > c.size()) fail("length exceeds current size");
    KeyList keys(count);
    for (std::size_t i = 0; i < count; ++i, ++it) {
      if (!(it != end)) fail("length exceeds current size");
      keys.set(i, it.key());
    }
    return keys.release();
  });
}

// The result is the Context equality operator applied to the two values.
bool NYXContext_compare(HContext a, HContext b, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kCompare, [&] { return *contextOf(a) == *contextOf(b); });
}

// The same handle on both sides returns at once, so a Context is never assigned to itself.
void NYXContext_copy(HContext src, HContext dst, ErrorHandler** eh) {
  nyxWrap<void>(eh, kCopy, [&] {
    if (src == dst) return;
    // The copy is complete before the destination's old value goes.
    *contextOf(dst) = *contextOf(src);
  });
}

// The Context copy constructor builds the new Context, and the caller owns it through the returned
// handle.
HContext NYXContext_clone(HContext src, ErrorHandler** eh) {
  return nyxWrap<HContext>(eh, kClone, [&] { return nyx::capi::handOver(new Context(*contextOf(src))); });
}

// --- values ---------------------------------------------------------------------------

void NYXContext_putStr(HContext ctx, const char* str, ErrorHandler** eh) {
  nyxWrap<void>(eh, kPutStr, [&] {
    // A null str takes the limit as its length, so it is refused just like an unterminated one.
    // strnlen never reads past kMaxStrSize bytes, and a length of 65535 means no zero was found
    // there. That leaves 65534 characters as the longest accepted text, while "abc" gives a length
    // of 3.
    const std::size_t length = str == nullptr ? kMaxStrSize : strnlen(str, kMaxStrSize);
    if (length >= kMaxStrSize)
      fail("arg is not null terminated c-string or longer then MAX_STR_SIZE");
    *contextOf(ctx) = std::string(str, length);
  });
}

void NYXContext_putLong(HContext ctx, int64_t value, ErrorHandler** eh) {
  // The value is stored as long, which is the type isLong and getLong test and read.
  nyxWrap<void>(eh, kPutLong, [&] { *contextOf(ctx) = static_cast<long>(value); });
}

void NYXContext_putDouble(HContext ctx, double value, ErrorHandler** eh) {
  nyxWrap<void>(eh, kPutDouble, [&] { *contextOf(ctx) = value; });
}

void NYXContext_putBool(HContext ctx, bool value, ErrorHandler** eh) {
  nyxWrap<void>(eh, kPutBool, [&] { *contextOf(ctx) = value; });
}

void NYXContext_putDynamicTemplateIndex(HContext ctx, HDynamicTemplateIndex index,
                                        ErrorHandler** eh) {
  nyxWrap<void>(eh, kPutDynamicTemplateIndex, [&] {
    Context& c = *contextOf(ctx);
    // Only the address is stored (the index is never read here); NULL, live
    // objects of other kinds and addresses that are no live index (a
    // released one) are refused. A block that reads the index checks it
    // again.
    if (index == nullptr)
      throw nyx::utils::rassert::Error(
          0x1c9e5a27, "Assertion 'index' failed (NULL DynamicTemplateIndex handle), error code: 0x1c9e5a27.");
    using zorb::lumivex::HandleKind;
    using zorb::lumivex::isLiveHandle;
    // Any handle registered under a kind, or a live ContextTemplate or ErrorStream handle, counts
    // as the wrong kind. These checks run before the liveness test, so such a handle gets the
    // wrong-kind error rather than the dead-handle one.
    if (nyx::capi::registeredKindOf(index) != nullptr || isLiveHandle(index, HandleKind::ContextTemplate) ||
        isLiveHandle(index, HandleKind::ErrorStream))
      throw nyx::utils::rassert::Error(nyx::capi::kHandleWrongKind,
                                       "Assertion 'kind(index) == DynamicTemplateIndex' failed (a live handle of "
                                       "another kind), error code: 0x3b81c6e5.");
    // Only a live DynamicTemplateIndex gets past this point.
    if (!isLiveHandle(index, HandleKind::DynamicTemplateIndex)) zorb::lumivex::throwDeadHandle("index");
    // Only the raw pointer is stored. The Context neither owns the index nor keeps it alive.
    c = reinterpret_cast<IndexPtr>(index);
  });
}

void NYXContext_putContextTemplate(HContext ctx, HContextTemplate tmpl, ErrorHandler** eh) {
  nyxWrap<void>(eh, kPutContextTemplate, [&] {
    const auto* source = reinterpret_cast<const nyx::data::Template*>(tmpl);
    // The null test comes before any registry lookup and before the Context is fetched.
    if (source == nullptr) fail("null ContextTemplate handle");
    Context& c = *contextOf(ctx);
    if (nyx::capi::registeredKindOf(tmpl) != nullptr)
      throw nyx::utils::rassert::Error(nyx::capi::kHandleWrongKind,
                                       "Assertion 'kind(tmpl) == ContextTemplate' failed (a live handle of another "
                                       "kind), error code: 0x3b81c6e5.");
    // The template is read: it must be a live one (a released or foreign
    // address 0x6a4f0d39, another registered kind 0x3b81c6e5).
    zorb::lumivex::registeredHandle(tmpl, zorb::lumivex::HandleKind::ContextTemplate, "tmpl");
    // A private copy of the template is stored, so later changes to tmpl or its release leave the
    // Context unaffected.
    c = std::make_shared<nyx::data::Template>(*source);
  });
}

void* NYXContext_allocDataPtr(HContext ctx, uint64_t size, ErrorHandler** eh) {
  return nyxWrap<void*>(eh, kAllocDataPtr, [&]() -> void* {
    // A zero size returns null and leaves the Context untouched.
    if (size == 0) return nullptr;
    if (size > SIZE_MAX) throw std::bad_alloc();
    // The Context owns the new buffer. The caller gets its address, which stays valid only while
    // the blob remains the Context's value.
    DataPtr buffer = nyx::data::makeOwnedBlob(static_cast<std::size_t>(size));
    void* address = buffer.get();
    *contextOf(ctx) = std::move(buffer);
    return address;
  });
}

void* NYXContext_putDataPtr(HContext ctx, void* data, uint64_t size, ErrorHandler** eh) {
  return nyxWrap<void*>(eh, kPutDataPtr, [&]() -> void* {
    // A null pointer returns null and changes nothing.
    if (data == nullptr) return nullptr;
    // A nonzero size copies the bytes into a blob owned by the Context, and the address returned
    // is that of the copy.
    if (size != 0) return storeCopy(*contextOf(ctx), data, size);
    *contextOf(ctx) = nyx::data::foreignBlob(static_cast<unsigned char*>(data), 0);
    return data;
  });
}

void* NYXContext_putConstDataPtr(HContext ctx, const void* data, uint64_t size,
                                 ErrorHandler** eh) {
  return nyxWrap<void*>(eh, kPutDataPtr, [&]() -> void* {
    // The size is tested before the pointer, so a null pointer with size 0 fails rather than
    // returning null.
    if (size == 0) fail("const data should be copied but copy size is zero");
    if (data == nullptr) return nullptr;
    return storeCopy(*contextOf(ctx), data, size);
  });
}

// --- type tests --------------------------------------------------------------------------

bool NYXContext_isNone(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsNone, [&] { return contextOf(ctx)->isEmpty(); });
}

bool NYXContext_isArray(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsArray, [&] {
    const Context& c = *contextOf(ctx);
    // isNode is tested first, so isArray is asked only of node Contexts.
    return c.isNode() && c.isArray();
  });
}

bool NYXContext_isObject(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsObject, [&] {
    const Context& c = *contextOf(ctx);
    // isNode is tested first, so isMap is asked only of node Contexts.
    return c.isNode() && c.isMap();
  });
}

bool NYXContext_isBool(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsBool, [&] { return contextOf(ctx)->is<bool>(); });
}

bool NYXContext_isLong(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsLong, [&] { return contextOf(ctx)->is<long>(); });
}

bool NYXContext_isUnsignedLong(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsUnsignedLong, [&] { return contextOf(ctx)->is<unsigned long>(); });
}

bool NYXContext_isDouble(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsDouble, [&] { return contextOf(ctx)->is<double>(); });
}

bool NYXContext_isString(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsString, [&] { return contextOf(ctx)->is<std::string>(); });
}

bool NYXContext_isDataPtr(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsDataPtr, [&] { return contextOf(ctx)->is<DataPtr>(); });
}

bool NYXContext_isDynamicTemplateIndex(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsDynamicTemplateIndex,
                       [&] { return contextOf(ctx)->is<IndexPtr>(); });
}

bool NYXContext_isContextTemplate(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kIsContextTemplate, [&] { return contextOf(ctx)->is<TemplatePtr>(); });
}

// --- typed reads ------------------------------------------------------------------------

const char* NYXContext_getStr(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<const char*>(eh, kGetStr,
                              [&] { return contextOf(ctx)->get<std::string>().c_str(); });
}

// size() counts every byte of the stored string, including embedded zeros, unlike strlen on the
// result of getStr.
uint64_t NYXContext_getStrSize(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<uint64_t>(eh, kGetStrSize, [&] {
    return static_cast<uint64_t>(
        static_cast<const Context*>(contextOf(ctx))->get<std::string>().size());
  });
}

int64_t NYXContext_getLong(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<int64_t>(eh, kGetLong,
                          [&] { return static_cast<int64_t>(contextOf(ctx)->get<long>()); });
}

uint64_t NYXContext_getUnsignedLong(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<uint64_t>(eh, kGetUnsignedLong, [&] {
    return static_cast<uint64_t>(contextOf(ctx)->get<unsigned long>());
  });
}

double NYXContext_getDouble(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<double>(eh, kGetDouble, [&] { return contextOf(ctx)->get<double>(); });
}

bool NYXContext_getBool(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<bool>(eh, kGetBool, [&] { return contextOf(ctx)->get<bool>(); });
}

HDynamicTemplateIndex NYXContext_getDynamicTemplateIndex(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<HDynamicTemplateIndex>(eh, kGetDynamicTemplateIndex, [&] {
    // The stored address is returned as it is, and its liveness is not checked again.
    return reinterpret_cast<HDynamicTemplateIndex>(contextOf(ctx)->get<IndexPtr>());
  });
}

void* NYXContext_getDataPtr(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<void*>(eh, kGetDataPtr, [&]() -> void* {
    // Only the blob's address is returned, and the Context keeps ownership of the blob.
    return static_cast<const Context*>(contextOf(ctx))->get<DataPtr>().get();
  });
}

HContextTemplate NYXContext_getContextTemplate(HContext ctx, ErrorHandler** eh) {
  return nyxWrap<HContextTemplate>(eh, kGetContextTemplate, [&] {
    const TemplatePtr& stored = static_cast<const Context*>(contextOf(ctx))->get<TemplatePtr>();
    // A stored but empty shared pointer is refused instead of being dereferenced.
    if (!stored) fail("the Context holds an empty template");
    // Each call returns a new Template copied from the stored one, separate from it and from
    // copies returned by earlier calls.
    return reinterpret_cast<HContextTemplate>(new nyx::data::Template(*stored));
  });
}

}  // extern "C"
