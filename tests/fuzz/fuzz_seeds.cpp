// Writes the first corpus of every fuzz target: <folder>/<target>/<seed>.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "recognition/method_table.hpp"
#include "support/esr_model_writer.hpp"
#include "support/lbf_model_writer.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"
#include "support/tflite_model_writer.hpp"

namespace {

void writeSeed(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <seed folder>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];

  const std::vector<std::string> json = {
      "{}", "[]", "{\"a\": [1, 2.5, -3, true, null, \"x\"], \"b\": {\"c\": {}}}",
      "{\"image\": {\"format\": \"NDARRAY\", \"dtype\": \"uint8_t\", \"shape\": [2, 2, 1]}}",
      "[[[[[[[[1]]]]]]]]", "\"text\\u00e9\""};
  for (std::size_t i = 0; i < json.size(); ++i) writeSeed(root / "json_context", std::to_string(i), json[i]);

  // Encoded images of the decoder's common formats, and a JPEG carrying an
  // EXIF block (orientation 6) before its image data.
  const cv::Mat picture(12, 17, CV_8UC3, cv::Scalar(30, 120, 210));
  std::vector<unsigned char> bytes;
  for (const char* ext : {".png", ".jpg", ".bmp"}) {
    cv::imencode(ext, picture, bytes);
    writeSeed(root / "encoded_image", std::string("seed") + ext, std::string(bytes.begin(), bytes.end()));
  }
  cv::imencode(".jpg", picture, bytes);
  const unsigned char exif[] = {0xFF, 0xE1, 0x00, 0x22, 'E', 'x', 'i', 'f', 0, 0,
                                'I', 'I', 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00,  // TIFF header
                                0x01, 0x00,                                     // one entry
                                0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00};
  std::string jpeg(bytes.begin(), bytes.begin() + 2);
  jpeg.append(reinterpret_cast<const char*>(exif), sizeof exif);
  jpeg.append(bytes.begin() + 2, bytes.end());
  writeSeed(root / "exif", "orientation6.jpg", jpeg);
  writeSeed(root / "encoded_image", "orientation6.jpg", jpeg);

  // Frames: width, height, format, angle bytes, then the pixels.
  for (int format = 0; format < 6; ++format) {
    std::string frame = {static_cast<char>(15), static_cast<char>(9), static_cast<char>(format),
                         static_cast<char>(format % 4)};
    frame.append(16 * 10 * 4, static_cast<char>(77 + format));
    writeSeed(root / "frame", "format" + std::to_string(format), frame);
  }

  namespace lbf = lumivex_test::lbfmodels;
  lbf::Recipe plain;
  lbf::Recipe deep;
  deep.num_points = 29;
  deep.depth = 3;
  deep.trees = 2;
  deep.stages = 2;
  deep.node = nyx::fitter::LbfNode{0.1f, -0.2f, 0.3f, 0.05f};
  deep.weight = [](int row, int col) { return static_cast<float>((row + col) % 5) * 0.01f; };
  for (int i = 0; i < 8; ++i) deep.model_points.emplace_back(i * 3.f, -i * 2.f, i * i * 0.5f);
  writeSeed(root / "lbf_model", "plain", lbf::modelBytes(plain));
  writeSeed(root / "lbf_model", "deep", lbf::modelBytes(deep));

  namespace esr = lumivex_test::esrmodels;
  esr::Recipe small;
  for (int j = 0; j < 47; ++j) small.mean.emplace_back(-20.f + j, 15.f - 0.5f * j, 0.f);
  small.depth = 2;
  small.groups = 2;
  small.pool = {{0, 1, 0.5f, 0.2f}, {3, 7, 1.f, -0.5f}};
  small.tests = {{0, 1, 5}, {1, 0, -5}};
  small.output = [](int, int fern, int bin, int j) { return cv::Point3f(0.1f * bin, -0.05f * fern, 0.01f * (j % 3)); };
  small.pose_landmarks = {0, 10, 20, 30};
  small.pose_points = {{-40, -30, 5}, {40, -30, 5}, {0, 10, -30}, {0, 45, 10}};
  const std::filesystem::path esr_dir = root / "esr_model";
  std::filesystem::create_directories(esr_dir);
  esr::writeModel(esr::makeModel(small), (esr_dir / "small").string());
  // Small networks of every layer kind the engine runs itself.
  namespace nf = lumivex_test::netfile;
  const nf::Shape s4{4, 6, 6}, s8{8, 6, 6};
  nf::Convolution conv;
  conv.pad_rows = conv.pad_cols = 1;
  conv.kernels.assign(8 * 4 * 3 * 3, 0.05f);
  conv.bias.assign(8, 0.1f);
  nf::Pooling padded{3, 3, 1, 1, true, 1, 1};
  const std::vector<std::pair<std::string, std::string>> networks = {
      {"relu", nf::network(s4, s4, {nf::relu(s4)})},
      {"elementwise", nf::network(s4, s4, {nf::sigmoid(s4), nf::tanh(s4), nf::mulConstant(s4, 0.5f),
                                          nf::prelu(s4, {0.1f, 0.2f, 0.3f, 0.4f}), nf::copy(s4)})},
      {"pooling", nf::network(s4, {4, 3, 3}, {nf::maxPooling(s4, {4, 3, 3}, nf::Pooling()),
                                             nf::averagePooling({4, 3, 3}, {4, 3, 3}, padded)})},
      {"convolution", nf::network(s4, s8, {nf::convolution(s4, s8, conv),
                                          nf::batchNormalization(s8, std::vector<float>(8, 1.5f),
                                                                 std::vector<float>(8, -0.5f))})},
      {"concat", nf::network(s4, s8, {nf::depthConcat(s4, s8, {nf::relu(s4), nf::copy(s4)}),
                                      nf::l2NormalizeGrouped(s8, 4)})},
      {"linear", nf::network({4, 1, 1}, {2, 1, 1},
                             {nf::linear({4, 1, 1}, {2, 1, 1}, 4, 2, std::vector<float>(8, 0.25f), {0.f, 1.f}),
                              nf::l2Normalize({2, 1, 1})})},
  };
  for (const auto& [name, bytes] : networks) writeSeed(root / "network_file", name, bytes);
  // Paddings up to the int32 limit, with output sizes the window geometry
  // would give: refused at load, never sized from.
  const nf::Pooling huge{3, 3, 1, 1, true, 2147483647, 2147483647};
  writeSeed(root / "network_file", "huge_padding",
            nf::network(s4, {4, 1, 1}, {nf::averagePooling(s4, {4, 1, 1}, huge)}));
  nf::Convolution wide = conv;
  wide.pad_rows = wide.pad_cols = 1 << 20;
  writeSeed(root / "network_file", "huge_convolution_padding", nf::network(s4, s8, {nf::convolution(s4, s8, wide)}));
  // Two records of every recognition method, after the method's index and
  // the compatibility byte.
  for (std::size_t m = 0; m < zorb::lumivex::kRecognitionMethodsCount; ++m) {
    const zorb::lumivex::RecognitionMethodInfo& info = zorb::lumivex::kRecognitionMethods[m];
    auto label = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::uint64_t body = (std::uint64_t(info.feature_size) + info.small_feature_size) * info.bitsize / 8u;
    std::string bytes = {static_cast<char>(m), 0};
    for (int r = 0; r < 2; ++r) bytes += label(info.begin_label) + std::string(body, '\x3c') + label(info.end_label);
    writeSeed(root / "template_stream", "method" + std::to_string(m), bytes);
  }
  // Processing-server model files: without a header, and with one (model
  // bytes, then extra data).
  auto header = [](std::int32_t n) {
    std::string h = "\xe2\xdb\x34\x80";
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((static_cast<std::uint32_t>(n) >> (8 * i)) & 0xff));
    return h;
  };
  writeSeed(root / "server_model", "plain", std::string(40, '\x11'));
  writeSeed(root / "server_model", "header", header(24) + std::string(24, '\x22') + "extra data");
  writeSeed(root / "server_model", "exact", header(16) + std::string(16, '\x33'));
  // TFLite models of the tests after their declared sizes (channels, rows,
  // cols of input and output as 16-bit values).
  namespace tfl = lumivex_test::tflite_models;
  auto sizes = [](std::initializer_list<int> dims) {
    std::string s;
    for (int d : dims) s += {static_cast<char>(d & 0xff), static_cast<char>(d >> 8)};
    return s;
  };
  const auto catalogue = tfl::catalogue();
  for (const auto& model : catalogue) {
    std::string dims;
    if (model.name == "add_7x7x16") dims = sizes({16, 7, 7, 16, 7, 7});
    else if (model.name == "add_8x8x3") dims = sizes({3, 8, 8, 3, 8, 8});
    else if (model.name == "sum_512") dims = sizes({3, 2, 2, 512, 1, 1});
    else continue;
    writeSeed(root / "tflite_model", model.name, dims + std::string(model.bytes.begin(), model.bytes.end()));
  }
  // ONNX models of the tests, written at build time by the model script.
  const std::filesystem::path onnx_dir = lumivex_test::dataDir() + "/onnx";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(onnx_dir, ec)) {
    if (entry.path().extension() != ".onnx" || entry.file_size() > (1u << 20)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    writeSeed(root / "onnx_model", entry.path().filename().string(),
              std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  // Ini files in the form the distribution's take.
  writeSeed(root / "ini", "settings",
            "<?xml version=\"1.0\"?>\n<opencv_storage>\n<num_threads>4</num_threads>\n"
            "<threshold>0.75</threshold>\n<model_path>share/x.enc</model_path>\n"
            "<liveness_2d_config>conf/l.xml</liveness_2d_config>\n<list>1 2 3</list>\n"
            "<nested><a>1</a><b>\"t\"</b></nested>\n</opencv_storage>\n");
  writeSeed(root / "ini", "empty", "<?xml version=\"1.0\"?>\n<opencv_storage>\n</opencv_storage>\n");
  return 0;
}
