/*
 * Checks RecreatingTemplateBuffer, a stream buffer built from a template's large features, small
 * features and method index. The buffer yields the template's saved byte form over and over
 * without end. Template::loadTemplate can read a new template from it.
 */
#include "data/recreating_template_buffer.hpp"

#include <gtest/gtest.h>

#include <istream>
#include <string>

#include "data/template.hpp"
#include "support/block_templates.hpp"

using nyx::data::RecreatingTemplateBuffer;

TEST(RecreatingTemplateBufferTest, PresentsTheStreamFormEndlessly) {
  for (const char* format : {"1000_1", "50m_1"}) {
    SCOPED_TRACE(format);
    const nyx::data::Template t = lumivex_test::blockTemplate(format, 7);
    const std::string form = lumivex_test::savedBytes(t);
    RecreatingTemplateBuffer buffer(t.getLargeFeatures(), t.getSmallFeatures(), t.getMethodIndex());
    std::istream in(&buffer);
    // Two full forms are read at once, and a full gcount shows that the stream never reports an
    // end.
    std::string twice(form.size() * 2, '\0');
    in.read(&twice[0], static_cast<std::streamsize>(twice.size()));
    ASSERT_EQ(in.gcount(), static_cast<std::streamsize>(twice.size()));
    EXPECT_EQ(twice, form + form);
    // Character by character the sequence goes on the same way.
    for (char expected : form) EXPECT_EQ(in.get(), static_cast<unsigned char>(expected));
  }
}

TEST(RecreatingTemplateBufferTest, TemplateReaderRebuildsTheTemplate) {
  const nyx::data::Template t = lumivex_test::blockTemplate("30_1", 3);
  RecreatingTemplateBuffer buffer(t.getLargeFeatures(), t.getSmallFeatures(), t.getMethodIndex());
  std::istream in(&buffer);
  const auto rebuilt = nyx::data::Template::loadTemplate(in);
  EXPECT_EQ(rebuilt->getMethodIndex(), 3);
  EXPECT_EQ(lumivex_test::savedBytes(*rebuilt), lumivex_test::savedBytes(t));
  // The rebuilt template owns its own bytes instead of pointing into the source template.
  EXPECT_NE(rebuilt->getData(), t.getData());
}
