#pragma once
// zorb::lumivex::ResizableTemplateIndexWrapper: the dynamic template index of
// the object interface. It owns one resizable template index (synchronous or
// asynchronous) and forwards every operation to it, so the handle also serves
// wherever a resizable index is expected (a Context, the matcher). A wrapper
// passed to another wrapper's concatenate is consumed: its templates move
// into the other index, and every later call but destruction fails with
// 0xb7853fcf.
//
// createDynamicTemplateIndex: the two ways the service makes one.

#include <memory>

#include "data/context.hpp"
#include "modules/recognition/resizable_template_index.hpp"

namespace zorb {
namespace lumivex {

class ResizableTemplateIndexWrapper : public nyx::modules::ResizableTemplateIndex {
 public:
  explicit ResizableTemplateIndexWrapper(std::unique_ptr<nyx::modules::ResizableTemplateIndex> inner);
  ~ResizableTemplateIndexWrapper() override;

  using ResizableTemplateIndex::add;
  using ResizableTemplateIndex::remove;

  std::uint64_t add(const std::vector<nyx::data::Template>& templates,
                    const std::vector<std::string>& uuids) override;
  std::uint64_t add(const nyx::data::Template* const* templates, const char* const* uuids,
                    std::uint64_t count) override;
  // The caller's not_found set ends with exactly what the inner index did not
  // find.
  bool remove(const std::unordered_set<std::string>& uuids,
              std::unordered_set<std::string>* not_found) override;
  std::uint64_t size() const override;
  // Consumes `other` when it is a wrapper (and the concatenation succeeded).
  void concatenate(const ResizableTemplateIndex& other) override;
  const std::string& at(std::uint64_t index) const override;
  nyx::data::Template* at(const char* uuid) const override;
  nyx::data::Template* get(std::uint64_t index) const override;
  std::uint64_t capacity() const override;
  void clear() override;
  void setUuidCheck(bool on) override;
  const std::string& getMethodName() const override;
  const std::vector<std::uint8_t*>& getLargeFeatures() const override;
  const std::vector<std::uint8_t*>& getSmallFeatures() const override;
  const std::unordered_set<std::string>& getUuids() const override;
  std::int32_t getMethodIndex() const override;
  std::vector<IndexPart> getIndexParts() const override;
  const std::unordered_set<std::string>& getRemovedUuids() const override;
  bool getUuidCheck() const override;
  nyx::data::Template getTemplate(std::uint64_t index) const override;
  std::unordered_set<std::string> copyUuids() const override;
  std::unordered_set<std::string> copyRemovedUuids() const override;
  std::string copyUuidAt(std::uint64_t index) const override;
  const std::uint8_t* rowsPassedOver(const ResizableTemplateIndex& part) const override;

 private:
  nyx::modules::ResizableTemplateIndex& inner() const;

  std::unique_ptr<nyx::modules::ResizableTemplateIndex> index;
};

// From templates: an asynchronous index when config "async" (bool, default
// false) is true, else a synchronous one, built from the arrays; the uuid
// check follows "force_unique_uuids" (bool, default true).
std::unique_ptr<ResizableTemplateIndexWrapper> createDynamicTemplateIndex(
    const nyx::data::Template* const* templates, const char* const* uuids, std::uint64_t count,
    const nyx::data::context::v2::Context& config);
// From a configuration: first completes `config` in place ("capacity" int64
// 100, "modification" "1000", "version" int32 1 where absent), then as above
// with the configured index.
std::unique_ptr<ResizableTemplateIndexWrapper> createDynamicTemplateIndex(nyx::data::context::v2::Context& config);

}  // namespace lumivex
}  // namespace zorb
