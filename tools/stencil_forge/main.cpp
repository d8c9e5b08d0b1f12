// stencil_forge METHOD COUNT FILE: writes COUNT random templates of the named
// recognition method to FILE. Each record is the signed 64-bit value -1
// followed by one template stream record of the method, made of random unit
// vectors (int4 methods pack them with the method's scales).
//
// Errors are printed to standard output as "Error: <message>"; the exit status
// is then 1.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "recognition/int4_features.hpp"
#include "recognition/recognition_methods.hpp"
#include "utils/error.hpp"
#include "utils/wrap_ostream.hpp"

namespace {

using zorb::lumivex::RecognitionMethodInfo;

const char kUsage[] =
    "\nIncorrect params count.\n"
    "Usage: ./stencil_forge "
    "<11v1000|10v1000|10v300|10v30|9v1000|9v300|9v30|7v7|6v7|8v7|8v6|7v6|7v3|7v2|7|6v6|6v5|6v4|"
    "6v3|6v2|6> <templates_count> <result_file_path> \n"
    "Run example:\n"
    "./stencil_forge 11v1000 100 ./11v1000_100_random_templates.bin \n";

// Counts beyond this are refused rather than looped on.
constexpr std::uint64_t kMaxTemplatesCount = 10000000;

class FileSink : public zorb::stl_wraps::WrapOStream {
 public:
  explicit FileSink(std::ofstream& file) : _file(file) {}
  void write(const char* data, std::size_t size) override {
    _file.write(data, static_cast<std::streamsize>(size));
  }

 private:
  std::ofstream& _file;
};

// n random values rand() - rand(), scaled to unit length, then shuffled.
std::vector<float> randomUnitVector(std::size_t n) {
  std::vector<float> v(n);
  double sum = 0;
  do {  // an all-zero draw has no direction: draw again
    sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const int first = std::rand();
      const int second = std::rand();
      v[i] = static_cast<float>(first - second);
    }
    for (float x : v) sum += static_cast<double>(x * x);
  } while (sum == 0);
  const double scale = std::sqrt(1.0 / sum);
  for (float& x : v) x = static_cast<float>(static_cast<double>(x) * scale);

  std::random_device device("default");
  std::mt19937 generator(static_cast<std::uint32_t>(device()));
  std::shuffle(v.begin(), v.end(), generator);
  return v;
}

template <class M>
void writeRandomTemplate(zorb::stl_wraps::WrapOStream& out) {
  std::vector<float> large = randomUnitVector(M::FEATURE_SIZE);
  std::vector<float> small;
  if (M::SMALL_FEATURE_SIZE > 0) small = randomUnitVector(M::SMALL_FEATURE_SIZE);

  if constexpr (M::T::bitsize == 4) {
    std::vector<std::uint8_t> packed_large(M::LARGE_ROW_BYTES);
    std::vector<std::uint8_t> packed_small(M::SMALL_ROW_BYTES);
    zorb::lumivex::packInt4Features(large.data(), packed_large.data(), large.size(), M::FEATURE_SCALE);
    zorb::lumivex::packInt4Features(small.data(), packed_small.data(), small.size(),
                                    M::SMALL_FEATURE_SCALE);
    M::Stream::write(out, packed_large.data(), packed_small.data());
  } else {
    M::Stream::write(out, reinterpret_cast<const std::uint8_t*>(large.data()),
                     reinterpret_cast<const std::uint8_t*>(small.data()));
  }
}

using Writer = void (*)(zorb::stl_wraps::WrapOStream&);

Writer writerOf(const RecognitionMethodInfo& method) {
  Writer writer = nullptr;
  zorb::lumivex::visitRecognitionMethod(method.end_label, [&](auto tag) {
    writer = &writeRandomTemplate<typename decltype(tag)::type>;
  });
  return writer;
}

// Reads the count as an unsigned 64-bit number by stream extraction (leading
// blanks skipped, stops at the first non-digit, no number gives 0). A minus
// sign or a value beyond kMaxTemplatesCount is refused.
std::uint64_t parseTemplatesCount(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\n\v\f\r");
  const bool negative = first != std::string::npos && text[first] == '-';
  std::istringstream stream(text);
  std::uint64_t count = 0;
  stream >> count;
  if (negative || count > kMaxTemplatesCount)
    throw NYX_ERROR("wrong templates count '" << text << "', expected 0.." << kMaxTemplatesCount,
                    0x4a7d19e3);
  return count;
}

void run(int argc, char** argv) {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  NYX_ASSERT_TD(argc == 4, "argc == 4", 0xf25272ba, kUsage << " ");

  const std::string method_name = argv[1];
  const std::string count_text = argv[2];
  const std::string result_file_path = argv[3];

  const RecognitionMethodInfo* method = zorb::lumivex::findMethodByToolName(method_name);
  const Writer writer = method ? writerOf(*method) : nullptr;
  if (!writer) throw NYX_ERROR("wrong method name '" << method_name << "'", 0x65e9408b);
  const std::uint64_t templates_count = parseTemplatesCount(count_text);

  std::ofstream ofs_random_templates(result_file_path, std::ios::binary | std::ios::trunc);
  NYX_ASSERT(ofs_random_templates.is_open(), 0xb77ae3a0);

  FileSink sink(ofs_random_templates);
  const std::int64_t record_prefix = -1;
  // A failed write (a full disk, say) ends the run at once.
  for (std::uint64_t i = 0; i < templates_count; ++i) {
    sink.write(reinterpret_cast<const char*>(&record_prefix), sizeof(record_prefix));
    writer(sink);
    NYX_ASSERT(ofs_random_templates.good(), 0x386d7560);
  }

  ofs_random_templates.flush();
  NYX_ASSERT(ofs_random_templates.good(), 0x386d7560);
  ofs_random_templates.close();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(argc, argv);
  } catch (const std::exception& e) {
    std::cout << "Error: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
