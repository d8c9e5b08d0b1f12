// Writes the TFLite test models into the folder given as the only argument.
#include <cstdio>
#include <fstream>
#include <string>

#include "support/tflite_model_writer.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  for (const auto& model : lumivex_test::tflite_models::catalogue()) {
    const std::string path = std::string(argv[1]) + "/" + model.name + ".tflite";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(model.bytes.data(), static_cast<std::streamsize>(model.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
