// Writes the first corpus of every fuzz target: <folder>/<target>/<seed>.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "data/image_blob.hpp"
#include "data/method_table.hpp"
#include "data/template.hpp"
#include "data/template_format_table.hpp"
#include "estimators/face_attribute.hpp"
#include "estimators/face_quality_model.hpp"
#include "estimators/liveness_2d_model_v2.hpp"
#include "inference/model_keys.hpp"
#include "recognition/method_parts.hpp"
#include "sample/raw_sample.hpp"
#include "service/calibration_engine.hpp"
#include "service/camera_calibrator.hpp"
#include "support/detector_model_writer.hpp"
#include "support/esr_model_writer.hpp"
#include "support/face_analyser_writer.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/lbf_model_writer.hpp"
#include "support/memory_streams.hpp"
#include "support/network_file_writer.hpp"
#include "support/recognizer_test_parts.hpp"
#include "support/test_paths.hpp"
#include "support/tflite_model_writer.hpp"
#include "utils/image_t.hpp"
#include "utils/nyx_key_points.hpp"

namespace {

// Creates the folder as needed and writes the bytes whole, zero bytes included, since the string's
// length is used.
void writeSeed(const std::filesystem::path& dir, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

std::string bytesOf(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Reads a whole file in binary. A file that cannot be opened yields an empty string.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Face samples saved by the sample's own writer: with image (reader 0) and
// without (readers 1 and 2).
void writeRawSampleSeeds(const std::filesystem::path& dir) {
  using nyx::fitter::NyxKeyPoints;
  using zorb::lumivex::RawSample;
  cv::Mat colour(64, 80, CV_8UC3);
  cv::randu(colour, 0, 255);
  const cv::Mat grey(48, 40, CV_8UC1, cv::Scalar(120));
  std::vector<cv::Point2f> face, iris;
  // 21 face points with x stepping by 1.5 from 25 and y cycling through 24 to 30. All confidences
  // are 0.5.
  for (int i = 0; i < 21; ++i) face.emplace_back(25.f + 1.5f * i, 24.f + static_cast<float>(i % 7));
  // 40 iris points on a grid 5 columns wide and 8 rows deep.
  for (int i = 0; i < 40; ++i) iris.emplace_back(30.f + static_cast<float>(i % 5), 28.f + static_cast<float>(i / 5));
  const NyxKeyPoints fda = nyx::fitter::keyPointsFromFda21(face, std::vector<float>(21, 0.5f));
  const NyxKeyPoints iris40 = nyx::fitter::keyPointsFromIris40(iris, {});
  struct Sample {
    const char* name;
    cv::Mat image;
    NyxKeyPoints keypoints, iris;
    cv::RotatedRect rect;
    std::int32_t type;
  } samples[] = {
      {"frontal", colour, fda, iris40, cv::RotatedRect({40, 30}, {30, 36}, 8), RawSample::SAMPLE_TYPE_FRONTAL},
      {"profile", grey, NyxKeyPoints(), NyxKeyPoints(), cv::RotatedRect({20, 24}, {18, 20}, 0),
       RawSample::SAMPLE_TYPE_LEFT_PROFILE},
  };
  for (const Sample& s : samples) {
    bool too_small = false;
    // The sample sets too_small, and a sample that sets it writes no seeds.
    RawSample sample(imaget::makeImageFromMat(s.image, false, false), s.keypoints, s.rect, 5, s.type, too_small,
                     s.iris, 10, -5, 2, 0.9f, 0.7f);
    if (too_small) continue;
    // Formats 1 and 3 are saved with the image, after a leading 0 byte that picks reader 0.
    for (const int format : {1, 3}) {
      lumivex_test::MemorySink sink;
      zorb::lumivex::apiException* e = nullptr;
      sample.save(sink, format, false, &e, 0, 0, 1);
      delete e;
      writeSeed(dir, std::string(s.name) + "_with_image" + std::to_string(format),
                std::string(1, '\0') + bytesOf(sink.bytes));
    }
    // Without the image (format -1), the sample is saved once for reader byte 1 and once for
    // reader byte 2.
    for (const char reader : {1, 2}) {
      lumivex_test::MemorySink sink;
      zorb::lumivex::apiException* e = nullptr;
      sample.save(sink, -1, true, &e, 0, 0, 1);
      delete e;
      writeSeed(dir, std::string(s.name) + "_without_image" + std::to_string(int(reader)),
                std::string(1, reader) + bytesOf(sink.bytes));
    }
  }
}

// Camera parameter records of every coefficient count.
void writeCameraParameterSeeds(const std::filesystem::path& dir) {
  // Distortion coefficient counts of 0, 4, 5 and 8. With count 4 the coefficients are 0.01 to
  // 0.04.
  for (const std::size_t count : {0, 4, 5, 8}) {
    nyx::calibration::CameraParameters p;
    p.empty = false;
    p.reprojection_error = 0.25f;
    p.calibration_image_size = cv::Size(640, 480);
    // Focal lengths of 500 and principal point (320, 240), the centre of the 640 × 480 calibration
    // size, in row-major order.
    const float matrix[9] = {500, 0, 320, 0, 500, 240, 0, 0, 1};
    std::copy(std::begin(matrix), std::end(matrix), p.camera_matrix);
    for (std::size_t i = 0; i < count; ++i) p.distortion_coeffs.push_back(0.01f * static_cast<float>(i + 1));
    nyx::utils::binaryio::HostLayout layout;
    lumivex_test::MemorySink sink;
    zorb::lumivex::saveCameraParametersRecord(p, layout, sink);
    writeSeed(dir, "coefficients" + std::to_string(count), bytesOf(sink.bytes));
  }
}

// Context templates of every template format, saved by the template: read
// back through the stream (first byte even) and from a Context blob (odd).
void writeContextTemplateSeeds(const std::filesystem::path& dir) {
  const zorb::lumivex::TemplateFormatTable& table = zorb::lumivex::templateFormatTable();
  for (int k = 0; k < zorb::lumivex::TemplateFormatTable::kFormatsCount; ++k) {
    // Half the full and half the small feature count give the body length. Formats with no body or
    // more than 65536 bytes are skipped.
    const std::size_t features = static_cast<std::size_t>(table.feature_count[k] / 2 + table.small_feature_count[k] / 2);
    if (features == 0 || features > (1u << 16)) continue;
    // Begin label, body, end label: 10 features make 18 bytes, with the end label at offset 14.
    // The labels are copied in host byte order.
    std::string form(features + 8, '\0');
    std::memcpy(&form[0], &table.begin_label[k], 4);
    // Body byte i is i * 5 + k, truncated to a char, so each format's body differs.
    for (std::size_t i = 0; i < features; ++i) form[4 + i] = static_cast<char>(i * 5 + k);
    std::memcpy(&form[4 + features], &table.end_label[k], 4);
    const nyx::data::Template t(std::shared_ptr<std::uint8_t>(nyx::data::copyToOwnedBlob(form.data(), form.size())));
    std::ostringstream out;
    t.save(out);
    // First byte 0 sends the template to the stream loader and 1 to the Context blob path; the
    // context-template target chooses between them by parity.
    writeSeed(dir, "format" + std::to_string(k) + "_stream", std::string(1, '\0') + out.str());
    writeSeed(dir, "format" + std::to_string(k) + "_blob", std::string(1, '\1') + out.str());
  }
}

// Recognizer part files of some methods as the tests write them (enciphered
// with the method's key), for each builder: the method index, the builder
// byte (below 3: the expected hash is taken from the file), the file.
void writeRecognizerPartSeeds(const std::filesystem::path& dir) {
  namespace rec = zorb::lumivex::cnnrimpl;
  namespace parts = lumivex_test::recparts;
  const std::string scratch = lumivex_test::makeTempDir() + "/part.bin";
  // Every third recognition method, starting at 0.
  for (int method = 0; method < static_cast<int>(zorb::lumivex::kRecognitionMethodsCount); method += 3) {
    const rec::MethodParts& mp = rec::kMethodParts[method];
    for (int builder = 0; builder < 3; ++builder) {
      int part = 0;
      // Builder 1 needs a head part and uses it. Builder 2 is only for CropByFda runners and uses
      // part 1. Builder 0 covers all other runners and uses part 0.
      if (builder == 1 && mp.head_part < 0) continue;
      if (builder == 1) part = mp.head_part;
      if (builder == 2 && mp.runner != rec::RunnerKind::CropByFda) continue;
      if (builder == 2) part = 1;
      if (builder == 0 && mp.runner == rec::RunnerKind::CropByFda) continue;
      // Each part is written to the same scratch file and then read back whole.
      parts::writePart(scratch, method, part, parts::partNetwork(method, part));
      const std::string file = fileBytes(scratch);
      const std::string name = "method" + std::to_string(method) + "_builder" + std::to_string(builder);
      // The method index and builder byte come first. The _hash copy repeats the file with builder
      // byte 3 to 5, the variant whose expected hash is not taken from the file.
      writeSeed(dir, name, std::string{static_cast<char>(method), static_cast<char>(builder)} + file);
      writeSeed(dir, name + "_hash", std::string{static_cast<char>(method), static_cast<char>(builder + 3)} + file);
    }
  }
}

// Ini files for each reader (the first byte), in YAML and in XML.
void writeConfigIniSeeds(const std::filesystem::path& dir) {
  // Key and implementation name for each reader, in the order of the config-ini target's switch on
  // the first byte modulo 11.
  const char* const names[11][2] = {
      {"quality_impl_name", "the_one"},           {"face_quality_impl_name", "face_quality"},
      {"age_gender_impl_name", "age_gender_v1"},  {"emotions_impl_name", "emotions_v1"},
      {"capturer_impl_name", "fld_capturer"},     {"recognizer_impl_name", "method10v30"},
      {"liveness_impl_name", "depth_cnn"},        {"liveness_impl_name", "ir_cnn"},
      {"liveness_impl_name", "liveness_2d_v2"},   {"face_attribute_name", "masked_face"},
      {"video_worker_impl_name", "korrin_video_worker"},
  };
  for (int reader = 0; reader < 11; ++reader) {
    // Keeps to the plain block form the target accepts: the version line, ---, a quoted scalar,
    // plain scalars, a flow sequence and a nested map. min_face_size and score_threshold are the
    // keys the target overrides.
    const std::string yaml = std::string("%YAML:1.0\n---\n") + names[reader][0] + ": \"" + names[reader][1] +
                             "\"\nmodel_path: share/x.enc\nmin_face_size: 40\nscore_threshold: 0.5\n"
                             "use_cuda: 0\nnum_threads: 2\nlist: [1, 2, 3]\nnested:\n  a: 1\n  b: text\n";
    // The XML form uses the plain prolog and a single opencv_storage root.
    const std::string xml = std::string("<?xml version=\"1.0\"?>\n<opencv_storage>\n<") + names[reader][0] +
                            ">\"" + names[reader][1] + "\"</" + names[reader][0] +
                            ">\n<model_path>share/x.enc</model_path>\n<min_face_size>40</min_face_size>\n"
                            "<num_threads>2</num_threads>\n</opencv_storage>\n";
    writeSeed(dir, "reader" + std::to_string(reader) + ".yml", std::string(1, static_cast<char>(reader)) + yaml);
    writeSeed(dir, "reader" + std::to_string(reader) + ".xml", std::string(1, static_cast<char>(reader)) + xml);
  }
}

// Model files of each loader (the first byte), enciphered with their
// family's key where the loader deciphers.
void writeModelFileSeeds(const std::filesystem::path& dir) {
  namespace nf = lumivex_test::netfile;
  namespace an = lumivex_test::analysers;
  namespace fm = lumivex_test::fittermodels;
  namespace dm = lumivex_test::detector_models;
  using nyx::inference::ModelKeyId;
  // Each seed's name and first byte carry the loader kind.
  auto seed = [&](int kind, const std::string& name, const std::string& bytes) {
    writeSeed(dir, std::to_string(kind) + "_" + name, std::string(1, static_cast<char>(kind)) + bytes);
  };
  // Enciphers with a key of the common model-key length.
  auto keyed = [](const std::string& plain, const unsigned char* key) {
    return nf::encipher(plain, key, nyx::inference::kModelKeyLength);
  };
  seed(0, "age", an::analyserFile(an::kAge, {30}));
  seed(0, "gender", an::analyserFile(an::kGender, {0.2f, 0.8f}));
  seed(1, "emotions", an::emotionFile({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f}));
  {
    // A model of two distributions, read and written back by the model itself.
    std::vector<float> identity(59 * 59, 0.f);
    // Ones on the diagonal make a 59 × 59 identity.
    for (int i = 0; i < 59; ++i) identity[i * 59 + i] = 1.f;
    const std::string matrix = nf::i32(1) + nf::i32(59) + nf::i32(5) + nf::floats(std::vector<float>(59, 0.f));
    const std::string one = matrix + nf::i32(59) + nf::i32(59) + nf::i32(5) + nf::floats(identity);
    // Model label and 16, then the four words the LBPH load test writes for its short record with
    // both flags set. A count of 2, the two distributions and the closing label follow.
    const std::string bytes = nf::i32(0x14e2e7dd) + nf::i32(16) + nf::i32(static_cast<std::int32_t>(0xe8a98b87)) +
                              nf::i32(1) + nf::i32(1) + nf::i32(0x3ff09607) + nf::i32(2) + one + one +
                              nf::i32(static_cast<std::int32_t>(0xd4c14b24));
    const std::string path = lumivex_test::makeTempDir() + "/face_quality.bin";
    nf::writeFile(path, bytes);
    // Loading and saving through the model gives the seed the layout the model writes. If either
    // step throws, the seed holds whatever the file contains at that point.
    try {
      FaceQualityModel model;
      {
        std::ifstream in(path, std::ios::binary);
        model.load(in);
      }
      {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        model.save(out);
      }
    } catch (const std::exception&) {
    }
    seed(2, "two_distributions", fileBytes(path));
  }
  for (const char* attribute : {"masked_face", "eyes_openness_v2"}) {
    const auto key = nyx::faceattributes::selectModelKey(attribute);
    // masked_face goes under kind 17 and eyes_openness_v2 under kind 3, each enciphered with the
    // key and length selected for it.
    seed(3 + 14 * (std::string(attribute) == "masked_face" ? 1 : 0), attribute,
         nf::encipher(fm::constantNetwork({3, 64, 64}, {0.1f, 0.9f}), key.second, key.first));
  }
  // Fitters 0 to 2 go under kinds 4, 18 and 32, each with the key at CNN_FITTER_FIRST plus its
  // index and 42 outputs.
  for (int id = 0; id < 3; ++id)
    seed(4 + 14 * id, "fitter" + std::to_string(id),
         keyed(fm::constantNetwork({3, 64, 64}, std::vector<float>(42, 0.5f)),
               nyx::inference::modelKeyAt(ModelKeyId::CNN_FITTER_FIRST, static_cast<std::size_t>(id))));
  // The iris model shares key index 2 with the third fitter and has 80 outputs.
  seed(5, "iris", keyed(fm::constantNetwork({3, 64, 64}, std::vector<float>(80, 0.5f)),
                        nyx::inference::modelKeyAt(ModelKeyId::CNN_FITTER_FIRST, 2)));
  seed(6 + 14, "blf_front", keyed(dm::blfOneAnchorModel(), nyx::inference::modelKey(ModelKeyId::BLF_DETECTOR_FRONT)));
  {
    // A hand-built header before the network. It holds three levels, each a value of 8 << level
    // (8, 16, 32) and two entries of four integers. Further settings, nine indices 0 to 8 and a
    // closing label follow.
    std::string s = nf::i32(0x6ce70cfa) + nf::i32(3) + nf::i32(5) + nf::i32(3);
    for (int level = 0; level < 3; ++level) {
      s += nf::i32(8 << level) + nf::i32(2);
      for (int a = 0; a < 2; ++a) s += nf::i32(0) + nf::i32(0) + nf::i32(15) + nf::i32(15);
    }
    s += nf::i32(10) + nf::i32(500) + nf::i32(20) + nf::f32(2.f) + nf::i32(9);
    for (int k = 0; k < 9; ++k) s += nf::i32(k);
    s += nf::i32(static_cast<std::int32_t>(0xe5bb47c3u));
    // The network lists the same nine indices, 0 to 8.
    s += dm::retinafaceNetwork({0, 1, 2, 3, 4, 5, 6, 7, 8}, false);
    seed(7, "retinaface", keyed(s, nyx::inference::modelKey(ModelKeyId::RETINAFACE_DETECTOR)));
  }
  {
    const auto out = dm::uldOutput(4420, {{105, 0.9f, {0.f, 0.f, 0.f, 0.f}}});
    // Two copies of one constant network, both under the ULD part-one key.
    seed(8, "uld", keyed(dm::constantNetwork(320, 240, out) + dm::constantNetwork(320, 240, out),
                         nyx::inference::modelKey(ModelKeyId::ULD_DETECTOR_PART1)));
  }
  {
    dm::LbfDetectorFile f;
    f.tree_count = 2;
    f.depth = 2;
    f.trees = {dm::constantLbfTree(2, 0.5f, -1.f), dm::constantLbfTree(2, 0.25f, -1.f)};
    // Two constant trees of depth 2. This file is not enciphered.
    seed(9, "lbf", dm::lbfDetectorFile(f));
  }
  seed(10, "ir", keyed(fm::constantNetwork({3, 112, 112}, {0.3f}),
                       nyx::inference::modelKey(ModelKeyId::IR_LIVENESS_MODEL)));
  {
    const auto key = nyx::getLivenessModelKey("liveness_2d_v2");
    const std::string net = fm::constantNetwork({3, 80, 80}, {0.2f, 0.5f, 0.3f});
    // Two copies of the 80 × 80 network, enciphered with the key and length the liveness lookup
    // returns.
    seed(11, "liveness_2d", nf::encipher(net + net, key.second, key.first));
  }
  // Stored without encipherment.
  seed(12, "quality", fm::constantNetwork({3, 64, 64}, {0.5f}));
  {
    std::string keys;
    // Every model key in id order, each kModelKeyLength bytes long, joined into one seed.
    for (std::size_t id = 0; id < static_cast<std::size_t>(ModelKeyId::COUNT); ++id)
      keys.append(reinterpret_cast<const char*>(nyx::inference::modelKey(static_cast<ModelKeyId>(id))),
                  nyx::inference::kModelKeyLength);
    seed(13, "model_keys", keys);
  }
}

// Images of the object interface: encoded files (odd first byte) and raw
// frames with a crop window (even first byte).
void writeObjectImageSeeds(const std::filesystem::path& dir) {
  const cv::Mat picture(20, 26, CV_8UC3, cv::Scalar(40, 140, 220));
  std::vector<unsigned char> bytes;
  for (const char* ext : {".png", ".jpg", ".bmp"}) {
    cv::imencode(ext, picture, bytes);
    // Each encoding goes out after byte 1, the odd value that selects encoded files.
    writeSeed(dir, std::string("encoded") + ext, "\1" + std::string(bytes.begin(), bytes.end()));
  }
  for (int format = 0; format < 5; ++format) {
    for (const bool crop : {false, true}) {
      // First byte 0 or 2 keeps the value even, with 2 marking a crop. The format index is carried
      // among fixed header bytes, followed by 4 × 24 × 18 pixel bytes of one value per format.
      std::string frame = {static_cast<char>(crop ? 2 : 0), 15, 11, static_cast<char>(format), 4, 2, 23, 17};
      frame.append(4 * 24 * 18, static_cast<char>(60 + 20 * format));
      writeSeed(dir, "format" + std::to_string(format) + (crop ? "_crop" : ""), frame);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Without exactly one folder argument, the program prints its usage and exits with status 2.
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <seed folder>\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];

  // JSON seeds, from empty containers to deep nesting and an escaped character.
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
  // The EXIF block goes right after the two-byte start-of-image marker, ahead of the encoder's own
  // segments.
  std::string jpeg(bytes.begin(), bytes.begin() + 2);
  jpeg.append(reinterpret_cast<const char*>(exif), sizeof exif);
  jpeg.append(bytes.begin() + 2, bytes.end());
  writeSeed(root / "exif", "orientation6.jpg", jpeg);
  // The same file seeds both the EXIF reader and the image decoder.
  writeSeed(root / "encoded_image", "orientation6.jpg", jpeg);

  // Frames: width, height, format, angle bytes, then the pixels.
  for (int format = 0; format < 6; ++format) {
    // The frame target turns bytes 15 and 9 into width 16 and height 10 (1 + b % 64). The angle
    // byte is format % 4.
    std::string frame = {static_cast<char>(15), static_cast<char>(9), static_cast<char>(format),
                         static_cast<char>(format % 4)};
    // 640 pixel bytes are enough for every format: 4 × 160 when the format is 2 and 3 × 160 for
    // the others.
    frame.append(16 * 10 * 4, static_cast<char>(77 + format));
    writeSeed(root / "frame", "format" + std::to_string(format), frame);
  }

  namespace lbf = lumivex_test::lbfmodels;
  // plain keeps every recipe default. deep changes the points, depth, trees, stages, node and
  // weights.
  lbf::Recipe plain;
  lbf::Recipe deep;
  deep.num_points = 29;
  deep.depth = 3;
  deep.trees = 2;
  deep.stages = 2;
  deep.node = nyx::fitter::LbfNode{0.1f, -0.2f, 0.3f, 0.05f};
  // Weights cycle from 0 to 0.04 through (row + col) % 5; row 2, column 4 gives 0.01.
  deep.weight = [](int row, int col) { return static_cast<float>((row + col) % 5) * 0.01f; };
  // Eight model points at (3i, -2i, 0.5 i²).
  for (int i = 0; i < 8; ++i) deep.model_points.emplace_back(i * 3.f, -i * 2.f, i * i * 0.5f);
  writeSeed(root / "lbf_model", "plain", lbf::modelBytes(plain));
  writeSeed(root / "lbf_model", "deep", lbf::modelBytes(deep));

  namespace esr = lumivex_test::esrmodels;
  esr::Recipe small;
  // 47 mean points from (-20, 15, 0) to (26, -8, 0).
  for (int j = 0; j < 47; ++j) small.mean.emplace_back(-20.f + j, 15.f - 0.5f * j, 0.f);
  small.depth = 2;
  small.groups = 2;
  small.pool = {{0, 1, 0.5f, 0.2f}, {3, 7, 1.f, -0.5f}};
  small.tests = {{0, 1, 5}, {1, 0, -5}};
  small.output = [](int, int fern, int bin, int j) { return cv::Point3f(0.1f * bin, -0.05f * fern, 0.01f * (j % 3)); };
  // Four landmarks, 0, 10, 20 and 30, paired in order with the four pose points.
  small.pose_landmarks = {0, 10, 20, 30};
  small.pose_points = {{-40, -30, 5}, {40, -30, 5}, {0, 10, -30}, {0, 45, 10}};
  const std::filesystem::path esr_dir = root / "esr_model";
  // writeModel is given a file path, so the folder is created first.
  std::filesystem::create_directories(esr_dir);
  esr::writeModel(esr::makeModel(small), (esr_dir / "small").string());
  // Small networks of every layer kind the engine runs itself.
  namespace nf = lumivex_test::netfile;
  const nf::Shape s4{4, 6, 6}, s8{8, 6, 6};
  nf::Convolution conv;
  conv.pad_rows = conv.pad_cols = 1;
  // 8 × 4 × 3 × 3 weights and 8 biases, one bias per channel of the {8, 6, 6} output.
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
  // Each network becomes its own seed under its name.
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
    // Bytes per record are total features times bits per feature, divided by 8. The product is in
    // 64 bits so it cannot wrap; for example, 256 features of 8 bits give 256 bytes.
    const std::uint64_t body = (std::uint64_t(info.feature_size) + info.small_feature_size) * info.bitsize / 8u;
    // Method index, then the compatibility byte 0.
    std::string bytes = {static_cast<char>(m), 0};
    for (int r = 0; r < 2; ++r) bytes += label(info.begin_label) + std::string(body, '\x3c') + label(info.end_label);
    writeSeed(root / "template_stream", "method" + std::to_string(m), bytes);
  }
  // Processing-server model files: without a header, and with one (model
  // bytes, then extra data).
  auto header = [](std::int32_t n) {
    // Four label bytes, then n in little-endian order, low byte first.
    std::string h = "\xe2\xdb\x34\x80";
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((static_cast<std::uint32_t>(n) >> (8 * i)) & 0xff));
    return h;
  };
  writeSeed(root / "server_model", "plain", std::string(40, '\x11'));
  // Declares 24 model bytes followed by trailing data. exact declares exactly the 16 bytes
  // present.
  writeSeed(root / "server_model", "header", header(24) + std::string(24, '\x22') + "extra data");
  writeSeed(root / "server_model", "exact", header(16) + std::string(16, '\x33'));
  // TFLite models of the tests after their declared sizes (channels, rows,
  // cols of input and output as 16-bit values).
  namespace tfl = lumivex_test::tflite_models;
  auto sizes = [](std::initializer_list<int> dims) {
    std::string s;
    // Two bytes per size, low byte first: 512 becomes 0x00, 0x02.
    for (int d : dims) s += {static_cast<char>(d & 0xff), static_cast<char>(d >> 8)};
    return s;
  };
  const auto catalogue = tfl::catalogue();
  for (const auto& model : catalogue) {
    std::string dims;
    // Only these three catalogue models get sizes and seeds. The others are skipped.
    if (model.name == "add_7x7x16") dims = sizes({16, 7, 7, 16, 7, 7});
    else if (model.name == "add_8x8x3") dims = sizes({3, 8, 8, 3, 8, 8});
    else if (model.name == "sum_512") dims = sizes({3, 2, 2, 512, 1, 1});
    else continue;
    writeSeed(root / "tflite_model", model.name, dims + std::string(model.bytes.begin(), model.bytes.end()));
  }
  // ONNX models of the tests, written at build time by the model script.
  const std::filesystem::path onnx_dir = lumivex_test::dataDir() + "/onnx";
  std::error_code ec;
  // With the error_code overload, a missing folder leaves the loop empty instead of throwing.
  // Files over 1 MiB are skipped.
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
  // Each remaining writer fills its own target's folder under the root.
  writeRawSampleSeeds(root / "raw_sample");
  writeCameraParameterSeeds(root / "camera_parameters");
  writeContextTemplateSeeds(root / "context_template");
  writeRecognizerPartSeeds(root / "recognizer_part");
  writeConfigIniSeeds(root / "config_ini");
  writeModelFileSeeds(root / "model_files");
  writeObjectImageSeeds(root / "object_image");
  return 0;
}
