/*
 * Wraps one owned synchronous or asynchronous resizable template index behind an application
 * handle. Construction registers the wrapper's interface address as a dynamic template index
 * handle, and destruction unregisters it. Every interface operation goes through inner(), which
 * fails once the owned index has been given away by a concatenation into another wrapper. remove
 * collects the inner index's misses in a local set before handing them out. concatenate checks for
 * self-concatenation, merges, then destroys the other wrapper's index. The two factories read
 * "async" and "force_unique_uuids", build the matching index and set its uuid check.
 */
#include "modules/recognition/resizable_template_index_wrapper.hpp"

#include <utility>

#include "modules/recognition/async_resizable_template_index.hpp"
#include "modules/recognition/sync_resizable_template_index.hpp"
#include "utils/error.hpp"
#include "utils/handle_registry.hpp"

namespace zorb {
namespace lumivex {

using nyx::data::Template;
using nyx::data::context::v2::Context;
using nyx::data::context::v2::getContextValue;
using nyx::modules::AsyncResizableTemplateIndex;
using nyx::modules::ResizableTemplateIndex;
using nyx::modules::SyncResizableTemplateIndex;

// The wrapper is the dynamic template index the application holds: its
// interface address is the handle (utils/handle_registry.hpp).
ResizableTemplateIndexWrapper::ResizableTemplateIndexWrapper(std::unique_ptr<ResizableTemplateIndex> inner_)
    : index(std::move(inner_)) {
  // Casting to the base fixes the key to the ResizableTemplateIndex subobject, the same address a
  // Context or the matcher holds; the destructor uses the same cast, so both calls name one key.
  enterHandle(static_cast<const ResizableTemplateIndex*>(this), HandleKind::DynamicTemplateIndex);
}

ResizableTemplateIndexWrapper::~ResizableTemplateIndexWrapper() {
  leaveHandle(static_cast<const ResizableTemplateIndex*>(this));
}

// Every forwarding method passes through here, so after concatenate moved index away, any call,
// even size(), fails with 0xb7853fcf rather than dereferencing null.
ResizableTemplateIndex& ResizableTemplateIndexWrapper::inner() const {
  NYX_ASSERT_ANON_D(index != nullptr, 0xb7853fcf,
                    "the dynamic template index was concatenated into another one");
  return *index;
}

std::uint64_t ResizableTemplateIndexWrapper::add(const std::vector<Template>& templates,
                                                 const std::vector<std::string>& uuids) {
  return inner().add(templates, uuids);
}

std::uint64_t ResizableTemplateIndexWrapper::add(const Template* const* templates, const char* const* uuids,
                                                 std::uint64_t count) {
  return inner().add(templates, uuids, count);
}

bool ResizableTemplateIndexWrapper::remove(const std::unordered_set<std::string>& uuids,
                                           std::unordered_set<std::string>* not_found) {
  // The inner index always receives a set, even when the caller passed none; the caller's set is
  // then replaced by the misses, not merged with them.
  std::unordered_set<std::string> missing;
  missing.max_load_factor(1.0f);
  const bool result = inner().remove(uuids, &missing);
  if (not_found != nullptr) *not_found = std::move(missing);
  return result;
}

std::uint64_t ResizableTemplateIndexWrapper::size() const { return inner().size(); }

void ResizableTemplateIndexWrapper::concatenate(const ResizableTemplateIndex& other) {
  // Checked before anything changes, so a refused concatenation leaves both indexes as they were.
  checkNotSelf(other);
  inner().concatenate(other);
  // Reached only when the inner concatenate returned without throwing. other is const here, so the
  // cast is needed to take its owned index; a non-wrapper argument is left untouched.
  if (auto* wrapper = dynamic_cast<const ResizableTemplateIndexWrapper*>(&other)) {
    // The other wrapper is consumed: its templates live in this index now.
    std::unique_ptr<ResizableTemplateIndex> taken = std::move(const_cast<ResizableTemplateIndexWrapper*>(wrapper)->index);
    // Destroys the other wrapper's inner index now; that wrapper stays registered as a handle, but
    // each later call through it fails in inner().
    taken.reset();
  }
}

const std::string& ResizableTemplateIndexWrapper::at(std::uint64_t position) const { return inner().at(position); }
Template* ResizableTemplateIndexWrapper::at(const char* uuid) const { return inner().at(uuid); }
Template* ResizableTemplateIndexWrapper::get(std::uint64_t position) const { return inner().get(position); }
std::uint64_t ResizableTemplateIndexWrapper::capacity() const { return inner().capacity(); }
void ResizableTemplateIndexWrapper::clear() { inner().clear(); }
void ResizableTemplateIndexWrapper::setUuidCheck(bool on) { inner().setUuidCheck(on); }
const std::string& ResizableTemplateIndexWrapper::getMethodName() const { return inner().getMethodName(); }
const std::vector<std::uint8_t*>& ResizableTemplateIndexWrapper::getLargeFeatures() const {
  return inner().getLargeFeatures();
}
const std::vector<std::uint8_t*>& ResizableTemplateIndexWrapper::getSmallFeatures() const {
  return inner().getSmallFeatures();
}
const std::unordered_set<std::string>& ResizableTemplateIndexWrapper::getUuids() const { return inner().getUuids(); }
std::int32_t ResizableTemplateIndexWrapper::getMethodIndex() const { return inner().getMethodIndex(); }
// The inner index's parts are returned, so the matcher reads and locks what the inner index
// exposes.
std::vector<ResizableTemplateIndex::IndexPart> ResizableTemplateIndexWrapper::getIndexParts() const {
  return inner().getIndexParts();
}
const std::unordered_set<std::string>& ResizableTemplateIndexWrapper::getRemovedUuids() const {
  return inner().getRemovedUuids();
}
bool ResizableTemplateIndexWrapper::getUuidCheck() const { return inner().getUuidCheck(); }
Template ResizableTemplateIndexWrapper::getTemplate(std::uint64_t position) const {
  return inner().getTemplate(position);
}
std::unordered_set<std::string> ResizableTemplateIndexWrapper::copyUuids() const { return inner().copyUuids(); }
std::string ResizableTemplateIndexWrapper::copyUuidAt(std::uint64_t index) const { return inner().copyUuidAt(index); }
std::unordered_set<std::string> ResizableTemplateIndexWrapper::copyRemovedUuids() const {
  return inner().copyRemovedUuids();
}
// part comes from the inner index's part list (see getIndexParts), so the inner index answers for
// it directly.
const std::uint8_t* ResizableTemplateIndexWrapper::rowsPassedOver(const ResizableTemplateIndex& part) const {
  return inner().rowsPassedOver(part);
}

// --- creation ----------------------------------------------------------------

namespace {

std::unique_ptr<ResizableTemplateIndexWrapper> wrap(std::unique_ptr<ResizableTemplateIndex> index,
                                                    const Context& config) {
  // The same default as the factories, so an absent option turns the uuid check on.
  const bool unique = getContextValue<bool>(config, "force_unique_uuids", true);
  auto wrapper = std::make_unique<ResizableTemplateIndexWrapper>(std::move(index));
  wrapper->setUuidCheck(unique);
  return wrapper;
}

}  // namespace

std::unique_ptr<ResizableTemplateIndexWrapper> createDynamicTemplateIndex(const Template* const* templates,
                                                                          const char* const* uuids,
                                                                          std::uint64_t count,
                                                                          const Context& config) {
  const bool async = getContextValue<bool>(config, "async", false);
  getContextValue<bool>(config, "force_unique_uuids", true);  // a wrong type fails before anything is built
  std::unique_ptr<ResizableTemplateIndex> index;
  if (async)
    index = std::make_unique<AsyncResizableTemplateIndex>(templates, uuids, count);
  else
    index = std::make_unique<SyncResizableTemplateIndex>(templates, uuids, count);
  // wrap builds the wrapper, which registers the handle, then applies the uuid check through it to
  // the new index.
  return wrap(std::move(index), config);
}

std::unique_ptr<ResizableTemplateIndexWrapper> createDynamicTemplateIndex(Context& config) {
  const bool async = getContextValue<bool>(config, "async", false);
  // Read only so a value of the wrong type fails before any index is built, as in the other
  // factory.
  getContextValue<bool>(config, "force_unique_uuids", true);
  // Defaults are written into the caller's config, so the index constructor reads a complete
  // configuration and the caller sees the filled values; keys already present keep their values,
  // whatever their type.
  if (!config.contains("capacity")) config["capacity"] = std::int64_t(100);
  if (!config.contains("modification")) config["modification"] = std::string("1000");
  if (!config.contains("version")) config["version"] = std::int32_t(1);
  std::unique_ptr<ResizableTemplateIndex> index;
  if (async)
    index = std::make_unique<AsyncResizableTemplateIndex>(config);
  else
    index = std::make_unique<SyncResizableTemplateIndex>(config);
  return wrap(std::move(index), config);
}

}  // namespace lumivex
}  // namespace zorb
