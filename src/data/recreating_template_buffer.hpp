#pragma once
// nyx::data::RecreatingTemplateBuffer: a read-only stream buffer presenting
// the stored features of one template (kept without labels) as the template's
// stream form: begin label, large features, small features, end label, then
// the same again, endlessly (it never reports end of file). It serves reads
// that take characters one by one or in blocks (std::istream::read), not
// look-ahead. It owns nothing: the features stay where they are stored and
// the labels are read from the template-format table.

#include <cstdint>
#include <streambuf>

namespace nyx {
namespace data {

class RecreatingTemplateBuffer : public std::basic_streambuf<char> {
 public:
  RecreatingTemplateBuffer(const std::uint8_t* large, const std::uint8_t* small, std::int32_t format);

 protected:
  int_type uflow() override;

 private:
  const std::uint8_t* large;
  const std::uint8_t* small;
  std::int32_t format;
  // Next piece: 0 begin label, 1 large features, 2 small features, 3 end label.
  std::uint8_t phase = 0;
};

}  // namespace data
}  // namespace nyx
