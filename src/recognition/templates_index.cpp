#include "recognition/templates_index.hpp"

#include "recognition/template_stream.hpp"

namespace zorb {
namespace lumivex {

using namespace templates_index_wrap;

TemplatesIndex::TemplatesIndex(std::int32_t search_threads_count, std::int32_t index_size) {
  NYX_ASSERT(search_threads_count > 0, 0xb1a6559e);
  NYX_ASSERT_D(index_size > 0, 0x3667b059, "Can't create an empty TemplateIndex, override a non-empty array" << " " << "");
}

TemplatesIndex::~TemplatesIndex() = default;

void TemplatesIndex::getMethodName(stl_wraps::WrapOStream& stream, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kGetMethodName, [&] {
    const std::string name = methodName();
    stream.write(name.data(), name.size());
  });
}

std::uint64_t TemplatesIndex::size(apiException** out_exception) {
  return wrapApiCall<std::uint64_t>(out_exception, kSize, [&] { return size(); });
}

Template* TemplatesIndex::at(std::uint64_t index, apiException** out_exception) {
  return wrapApiCall<Template*>(out_exception, kAt, [&] { return at(index); });
}

void TemplatesIndex::reserveSearchMemory(std::int64_t queries_count, apiException** out_exception) {
  wrapApiCall<void>(out_exception, kReserveSearchMemory, [&] { reserveSearchMemory(queries_count); });
}

TemplatesIndex::BusyGuard::BusyGuard(TemplatesIndex& index_, BusyUse use, const char* method_name)
    : index(index_) {
  if (!index.search_in_progress.exchange(true)) return;
  if (use == BusyUse::Search)
    throw NYX_ERROR("Search in one TemplatesIndex can't be runned in two threads in the same time ("
                        << method_name << ").",
                    0x94a29ed7);
  throw NYX_ERROR("Search memory of a TemplatesIndex can't be reserved while a search or another reservation "
                  "runs on it ("
                      << method_name << ").",
                  0x38c6c8a2);
}

TemplatesIndex::BusyGuard::~BusyGuard() { index.search_in_progress.store(false); }

}  // namespace lumivex
}  // namespace zorb
