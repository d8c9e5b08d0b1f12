/*
 * Tests the base Module's forward and in-place dispatch through TestModule, a subclass that sets
 * the protected size and in-place fields itself and either doubles every value or falls back to
 * the base in-place slot. One test checks that forward on an in-place module leaves its input
 * alone and writes doubled values into a separate output. The other drives each size check and
 * each unimplemented slot through expectError, which requires an Error carrying the exact message
 * and code.
 */
#include "cnn/module.hpp"

#include <gtest/gtest.h>

#include "utils/error.hpp"

using nyx::cnn::BufferPool;
using nyx::cnn::Module;
using nyx::cnn::Size;
using nyx::cnn::Tensor;
using nyx::utils::rassert::Error;

namespace {

// Doubles every value in place, or does nothing and implements no slot.
class TestModule : public Module {
 public:
  // Writes the base's protected fields directly instead of reading a record, so the tests can
  // build modules without any stream.
  TestModule(const Size& in, const Size& out, bool inplace, bool implement) : _implement(implement) {
    _input_size = in;
    _output_size = out;
    _inplace = inplace;
  }

 protected:
  void inplace_forward_impl(Tensor& t) override {
    // Delegating to the base slot is what makes inplace_forward raise 'inplace_forward_impl not
    // implemented' in ChecksAndDefaultSlots.
    if (!_implement) return Module::inplace_forward_impl(t);
    for (std::uint64_t i = 0; i < t.size().total(); ++i) t.data()[i] *= 2.0f;
  }

 private:
  bool _implement;
};

// A call that returns normally records a failure. A thrown Error must match both message and code.
// Any other exception type is not caught here and leaves the test.
template <class F>
void expectError(F f, const char* message, std::uint32_t code) {
  try {
    f();
    ADD_FAILURE() << "no error, expected " << message;
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), message);
    EXPECT_EQ(e.code, code);
  }
}

}  // namespace

TEST(ModuleTest, InplaceForwardLeavesInputAndWritesOutput) {
  TestModule m(Size(1, 1, 3), Size(1, 1, 3), true, true);
  Tensor in(Size(1, 1, 3));
  for (int i = 0; i < 3; ++i) in.data()[i] = float(i + 1);
  Tensor out;
  BufferPool pool;
  // With input 1, 2, 3, the in-place slot doubles a copy in the output, so in[2] stays 3 and
  // out[2] becomes 6.
  m.forward(in, out, &pool);
  EXPECT_EQ(in.data()[2], 3.0f);
  EXPECT_EQ(out.data()[2], 6.0f);
  EXPECT_EQ(out.size(), Size(1, 1, 3));
}

TEST(ModuleTest, ChecksAndDefaultSlots) {
  TestModule inplace(Size(1, 1, 3), Size(1, 1, 3), true, false);
  TestModule plain(Size(1, 1, 3), Size(1, 1, 3), false, false);
  Tensor ok(Size(1, 1, 3));
  Tensor wrong(Size(1, 1, 4));
  Tensor out;
  std::vector<std::vector<std::int32_t>> shapes;
  // The size check runs before any slot is reached, so a wrong-size input gives an assertion with
  // code 0 instead of the not-implemented error.
  expectError([&] { plain.forward(wrong, out, nullptr); },
              "Assertion 'input.size() == _input_size' failed, error code: 0x00000000.", 0);
  expectError([&] { plain.forward(ok, out, nullptr); },
              "Error 'forward_impl not implemented', error code: 0x892e0ff3.", 0x892e0ff3);
  expectError([&] { inplace.inplace_forward(ok); },
              "Error 'inplace_forward_impl not implemented', error code: 0x40934774.", 0x40934774);
  // A non-in-place module refuses inplace_forward on the _inplace assertion, even though its input
  // size is right.
  expectError([&] { plain.inplace_forward(ok); },
              "Assertion '_inplace' failed, error code: 0x00000000.", 0);
  expectError([&] { inplace.inplace_forward(wrong); },
              "Assertion 'input_output.size() == _input_size' failed, error code: 0x00000000.", 0);
  expectError([&] { plain.resize_input(Size(1, 1, 5), shapes, nullptr); },
              "Error 'resize_input_impl not implemented', error code: 0xea7faae0.", 0xea7faae0);
}
