#include "modules/recognition/face_recognizer_module.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/image_blob.hpp"
#include "data/template.hpp"
#include "data/template_format_table.hpp"
#include "inference/model_keys.hpp"
#include "modules/recognition/back_bone_module.hpp"
#include "modules/recognition/head_bone_module.hpp"
#include "recognition/int4_features.hpp"
#include "support/error_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/network_file_writer.hpp"
#include "support/rknn_standin_model.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::inference::ModelKeyId;
using nyx::modules::BackBoneModule;
using nyx::modules::FaceRecognizerModule;
using nyx::modules::HeadBoneModule;

namespace {

std::string onnx(const std::string& name) { return lumivex_test::dataDir() + "/onnx/" + name; }

// Reads a file of raw 4-byte floats in host byte order; the vector length is the byte count
// divided by four.
std::vector<float> row(const std::string& name) {
  const std::string bytes = lumivex_test::readFileBytes(onnx(name + ".f32"));
  std::vector<float> v(bytes.size() / 4);
  std::memcpy(v.data(), bytes.data(), bytes.size());
  return v;
}

// Enciphers the plain ONNX model with the key found at `index` past `first`, so each block can
// only open the part meant for its slot.
void encipherInto(const std::string& model, const std::string& path, ModelKeyId first, std::size_t index) {
  const std::string plain = lumivex_test::readFileBytes(onnx(model + ".onnx"));
  lumivex_test::netfile::writeFile(
      path, lumivex_test::netfile::encipher(plain, nyx::inference::modelKeyAt(first, index),
                                            nyx::inference::kModelKeyLength));
}

// A model folder for format index i: the three parts under their keys.
std::string modelFolder(int i, const std::string& backbone, const std::string& large, const std::string& small) {
  const std::string dir = lumivex_test::makeTempDir();
  // The backbone uses one key per format index, while the headbone keys are interleaved two per
  // format. For format 7, the backbone uses index 7, the large head uses 14 and the small head
  // uses 15.
  encipherInto(backbone, dir + "/part1.enc", ModelKeyId::BACKBONE_FIRST, static_cast<std::size_t>(i));
  encipherInto(large, dir + "/part2.enc", ModelKeyId::HEADBONE_FIRST, static_cast<std::size_t>(2 * i));
  encipherInto(small, dir + "/part3.enc", ModelKeyId::HEADBONE_FIRST, static_cast<std::size_t>(2 * i + 1));
  return dir;
}

Context onnxRuntime() {
  Context c;
  c["library_path"] = lumivex_test::libraryDir();
  return c;
}

Context extractorConfig(const std::string& folder, const std::string& method) {
  Context c;
  c["model_path"] = folder;
  c["template_extractor_method"] = method;
  c["ONNXRuntime"] = onnxRuntime();
  return c;
}

Context networkConfig(const std::string& path, ModelKeyId first, long version) {
  Context c;
  c["model_path"] = path;
  c["model_version"] = version;
  c["ONNXRuntime"] = onnxRuntime();
  (void)first;
  return c;
}

// One network enciphered with the key its block uses for `version`.
Context singleNetwork(const std::string& model, ModelKeyId first, long version) {
  const std::string path = lumivex_test::makeTempDir() + "/net.enc";
  encipherInto(model, path, first, static_cast<std::size_t>(version));
  return networkConfig(path, first, version);
}

Context frame(const cv::Mat& image) {
  Context data;
  // The image goes under "image", where every block in the chain looks for it.
  nyx::data::cvMatToBsm(data["image"], image, true);
  return data;
}

Context object(const char* cls, std::vector<double> box) {
  Context o;
  o["class"] = std::string(cls);
  for (double v : box) o["bbox"].push_back(v);
  return o;
}

// The bytes format i gives the normalised headbone rows.
std::vector<std::uint8_t> expectedTemplate(int i) {
  const auto& t = zorb::lumivex::templateFormatTable();
  std::vector<float> large = row("tx_head_large"), small = row("tx_head_small");
  nyx::modules::normalizeL2(large);
  nyx::modules::normalizeL2(small);
  // The layout is a 4-byte begin label, then two int4 features per byte for the large row, then
  // the same for the small row, then a 4-byte end label. For format 0 that is 4 + 288 + 4 = 296
  // bytes, as the first test checks.
  const std::size_t length = static_cast<std::size_t>(t.feature_count[i] / 2 + t.small_feature_count[i] / 2 + 8);
  std::vector<std::uint8_t> bytes(length, 0);
  std::memcpy(bytes.data(), &t.begin_label[i], 4);
  std::memcpy(bytes.data() + length - 4, &t.end_label[i], 4);
  // The small row is packed right after the large one, at offset 4 plus half the large feature
  // count.
  zorb::lumivex::packInt4Features(large.data(), bytes.data() + 4, static_cast<std::size_t>(t.feature_count[i]),
                                  t.feature_scale[i]);
  zorb::lumivex::packInt4Features(small.data(), bytes.data() + 4 + t.feature_count[i] / 2,
                                  static_cast<std::size_t>(t.small_feature_count[i]), t.small_feature_scale[i]);
  return bytes;
}

std::vector<std::uint8_t> bytesOf(const Context& faceTemplate) {
  const auto t = faceTemplate.at("template").get<std::shared_ptr<nyx::data::Template>>();
  return std::vector<std::uint8_t>(t->getData(), t->getData() + t->size());
}

std::vector<float> backboneOutput(Context& work, std::size_t count) {
  // The caller must pass a count that the backbone output actually holds, since this copies count
  // * 4 bytes unchecked.
  const auto out = work.at("output_ptr").get<std::shared_ptr<unsigned char>>();
  std::vector<float> v(count);
  std::memcpy(v.data(), out.get(), count * 4);
  return v;
}

}  // namespace

TEST(FaceRecognizerModuleTest, MakesTemplatesOfFaceObjectsOnly) {
  FaceRecognizerModule block(extractorConfig(modelFolder(0, "tx_backbone_8x8", "tx_head_large", "tx_head_small"),
                                             "1000_1"));
  Context data = frame(cv::Mat(40, 60, CV_8UC3, cv::Scalar(10, 120, 230)));
  // Only the object whose class is "face" should receive a template; the whole-frame "body" object
  // is a control.
  data["objects"].push_back(object("face", {0.1, 0.1, 0.6, 0.9}));
  data["objects"].push_back(object("body", {0.0, 0.0, 1.0, 1.0}));
  block.process(data);
  Context& face = data["objects"][0];
  ASSERT_TRUE(face.contains("face_template"));
  EXPECT_FALSE(data["objects"][1].contains("face_template"));
  const std::vector<std::uint8_t> bytes = bytesOf(face["face_template"]);
  ASSERT_EQ(bytes.size(), 296u);
  // The first four bytes must equal format 0's begin label as written out literally here, apart
  // from the table.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<std::uint8_t>{0xaa, 0x37, 0x69, 0xd9}));
  EXPECT_EQ(bytes, expectedTemplate(0));
  const std::string uuid = face["face_template"]["uuid"].get<std::string>();
  EXPECT_EQ(uuid.size(), 36u);

  // Processing again overwrites the template. The bytes are deterministic, but each run draws a
  // new 36-character uuid.
  block.process(data);
  EXPECT_EQ(bytesOf(data["objects"][0]["face_template"]), bytes);
  EXPECT_NE(data["objects"][0]["face_template"]["uuid"].get<std::string>(), uuid);
}

TEST(FaceRecognizerModuleTest, OldFormAndUnknownFormatNames) {
  const std::string folder = modelFolder(0, "tx_backbone_8x8", "tx_head_large", "tx_head_small");
  const struct {
    const char* method;
    const char* key;
  } cases[] = {{"1000_1", "face_template_extractor_1000_1"}, {"1000_12", "face_template_extractor_1000_12"}};
  for (const auto& c : cases) {
    Context config = extractorConfig(folder, c.method);
    config["use_old_specification"] = true;
    FaceRecognizerModule block(config);
    Context data = frame(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(50)));
    data["objects"].push_back(object("face", {0, 0, 1, 1}));
    block.process(data);
    // The old form places an NDARRAY descriptor (format, dtype, shape, blob) under
    // object["template"], not a Template under "face_template".
    Context& blob = data["objects"][0]["template"][c.key];
    EXPECT_EQ(blob["format"].get<std::string>(), "NDARRAY");
    EXPECT_EQ(blob["dtype"].get<std::string>(), "uint8_t");
    ASSERT_EQ(blob["shape"].size(), 1u);
    EXPECT_EQ(blob["shape"][0].get<std::int64_t>(), 296);
    const auto data_ptr = blob["blob"].get<std::shared_ptr<unsigned char>>();
    EXPECT_EQ(std::vector<std::uint8_t>(data_ptr.get(), data_ptr.get() + 296), expectedTemplate(0));
  }
}

TEST(FaceRecognizerModuleTest, ObjectsRequiredUnlessConfigured) {
  const std::string folder = modelFolder(0, "tx_backbone_8x8", "tx_head_large", "tx_head_small");
  FaceRecognizerModule strict(extractorConfig(folder, "1000_1"));
  Context data = frame(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(50)));
  // Without "objects" in the input and without the config flag, process fails with this exact
  // message and code.
  EXPECT_EQ(messageOf([&] { strict.process(data); }),
            "Assertion 'without_objects' failed (no objects found in input Context. Add "
            "config[\"without_objects\"] = true to initialization Context of FACE_TEMPLATE_EXTRACTOR.), error code: "
            "0xbe2486cd.");

  Context config = extractorConfig(folder, "1000_1");
  config["without_objects"] = true;
  FaceRecognizerModule lenient(config);
  Context whole = frame(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(50)));
  // With without_objects the block invents a single whole-frame object that holds exactly two
  // keys, "class" and "face_template".
  lenient.process(whole);
  ASSERT_EQ(whole["objects"].size(), 1u);
  Context& only = whole["objects"][0];
  EXPECT_EQ(only.size(), 2u);
  EXPECT_EQ(only["class"].get<std::string>(), "face");
  EXPECT_EQ(bytesOf(only["face_template"]), expectedTemplate(0));

  // Model parts of another format index are enciphered with other keys.
  const std::string other = modelFolder(7, "tx_backbone_8x8", "tx_head_large", "tx_head_small");
  // Format index 7 is selected by the method "30m_1"; the parts must then be enciphered under
  // index 7's keys.
  FaceRecognizerModule last(extractorConfig(other, "30m_1"));
  Context frame30 = frame(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(50)));
  frame30["objects"].push_back(object("face", {0, 0, 1, 1}));
  last.process(frame30);
  EXPECT_EQ(bytesOf(frame30["objects"][0]["face_template"]), expectedTemplate(7));
}

TEST(FaceRecognizerModuleTest, ShortHeadboneVectorIsRefused) {
  FaceRecognizerModule block(
      extractorConfig(modelFolder(0, "tx_backbone_8x8", "tx_head_short", "tx_head_small"), "1000_1"));
  Context data = frame(cv::Mat(16, 16, CV_8UC3, cv::Scalar::all(50)));
  data["objects"].push_back(object("face", {0, 0, 1, 1}));
  // The headbone model's output is too short for the format's feature count, so the extractor
  // stops with this code.
  EXPECT_EQ(codeOf([&] { block.process(data); }), 0x5a0c1e03u);
}

TEST(BackBoneModuleTest, CropsByBoxAndPreparesPlanes) {
  BackBoneModule backbone(singleNetwork("tx_backbone_50x100", ModelKeyId::BACKBONE_FIRST, 0));
  // 200 x 100 image whose pixels tell their place.
  cv::Mat image(100, 200, CV_8UC3);
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y, (x + y) % 256);
  const std::size_t plane = 50 * 100;
  // On a 200x100 image the box (0.25, 0.5, 0.75, 1.0) spans x 50..150 and y 50..100. That is
  // exactly the model's 100x50 input, so no resize happens. The second box swaps the corners and
  // must give the same crop.
  for (const auto& box : {std::vector<double>{0.25, 0.5, 0.75, 1.0}, std::vector<double>{0.75, 1.0, 0.25, 0.5}}) {
    Context work = frame(image);
    for (double v : box) work["bbox"].push_back(v);
    backbone.process(work);
    const std::vector<float> out = backboneOutput(work, 3 * plane);
    for (int y = 0; y < 50; y += 7)
      for (int x = 0; x < 100; x += 9)
        for (int c = 0; c < 3; ++c)
          EXPECT_EQ(out[c * plane + y * 100 + x], image.at<cv::Vec3b>(50 + y, 50 + x)[c]) << x << " " << y;
  }
  // Integer boxes are numbers too; a string is not.
  Context whole = frame(cv::Mat(50, 100, CV_8UC1, cv::Scalar::all(77)));
  // The grey single-channel frame has integer bbox entries; they must be read as numbers, and the
  // one channel is copied into three planes.
  for (long v : {0L, 0L, 1L, 1L}) whole["bbox"].push_back(v);
  backbone.process(whole);
  const std::vector<float> grey = backboneOutput(whole, 3 * plane);
  for (std::size_t i = 0; i < grey.size(); i += 97) EXPECT_EQ(grey[i], 77.f);  // three equal planes

  Context bad = frame(image);
  bad["bbox"].push_back(std::string("0"));
  for (double v : {0.0, 1.0, 1.0}) bad["bbox"].push_back(v);
  // One string entry in the bbox makes the conversion throw this message.
  EXPECT_EQ(messageOf([&] { backbone.process(bad); }), "(retype_as): Bad conversion error!");

  Context floats = frame(cv::Mat(50, 100, CV_32FC3, cv::Scalar::all(0.25)));
  // Without a bbox the whole 100x50 frame is used; float pixels pass through without 1/255 or
  // other scaling.
  backbone.process(floats);
  EXPECT_EQ(backboneOutput(floats, 3 * plane)[123], 0.25f);  // not scaled

  BackBoneModule flat(singleNetwork("tx_backbone_flat", ModelKeyId::BACKBONE_FIRST, 0));
  Context flatWork = frame(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)));
  // A model whose output shape the backbone refuses must throw the named code and leave no
  // "output_ptr" behind.
  EXPECT_EQ(codeOf([&] { flat.process(flatWork); }), nyx::modules::kBackBoneOutputRefused);
  EXPECT_FALSE(flatWork.contains("output_ptr"));
}

TEST(HeadBoneModuleTest, NormalisesAndKeepsZeroVectors) {
  const struct {
    const char* model;
    bool zero;
  } cases[] = {{"tx_head_large", false}, {"tx_head_zero", true}};
  for (const auto& c : cases) {
    HeadBoneModule head(singleNetwork(c.model, ModelKeyId::HEADBONE_FIRST, 3));
    Context work;
    // The input is an all-zero feature buffer of 3x8x8 floats, handed to the headbone as the
    // backbone would hand it.
    std::shared_ptr<unsigned char> features = nyx::data::makeOwnedBlob(3 * 8 * 8 * 4);
    std::memset(features.get(), 0, 3 * 8 * 8 * 4);
    work["output_ptr"] = features;
    head.process(work);
    const std::vector<float>& v = work["output_data"]["template"].get<std::vector<float>>();
    EXPECT_EQ(work["output_data"]["template_size"].get<std::int64_t>(), 512);
    ASSERT_EQ(v.size(), 512u);
    double sum = 0;
    for (float x : v) sum += static_cast<double>(x) * x;
    // A real output is scaled to unit length. An all-zero output stays zero, with a sum of squares
    // of 0 and no division blow-up.
    EXPECT_NEAR(sum, c.zero ? 0.0 : 1.0, 1e-5);
    // The headbone leaves its input buffer in place rather than removing it.
    EXPECT_TRUE(work.contains("output_ptr"));
  }
}

TEST(BackBoneModuleTest, RknnPathHandsOverTheCropBytes) {
  const std::string path = lumivex_test::makeTempDir() + "/standin.rknn";
  const std::string model = lumivex_test::makeRknnStandInModel({{1, {1, 4, 4, 3}}}, {{1, 3, 4, 4}});
  std::ofstream(path, std::ios::binary).write(model.data(), static_cast<std::streamsize>(model.size()));
  Context config;
  config["model_path"] = path;
  config["key_len"] = 0L;
  config["use_rknn"] = true;
  config["ONNXRuntime"]["library_path"] = lumivex_test::rknnStandInDir();
  BackBoneModule backbone(config);
  cv::Mat image(4, 4, CV_8UC3);
  // The 48 bytes run 1, 4, ... up to 142, so each one differs and fits in a byte.
  for (int i = 0; i < 48; ++i) image.data[i] = static_cast<unsigned char>(3 * i + 1);
  Context work = frame(image);
  backbone.process(work);
  const std::vector<float> out = backboneOutput(work, 48);
  // On this path the crop bytes reach the output unchanged and in their interleaved order,
  // converted to float; they are not split into planes as on the ONNX path.
  for (int i = 0; i < 48; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], static_cast<float>(3 * i + 1)) << i;

  Context grey = frame(cv::Mat(4, 4, CV_8UC1, cv::Scalar::all(9)));
  // The RKNN path takes only 8-bit three-channel images; grey and float frames both fail with the
  // same code.
  EXPECT_EQ(codeOf([&] { backbone.process(grey); }), 0x5a0c1e02u);
  Context floats = frame(cv::Mat(4, 4, CV_32FC3, cv::Scalar::all(9)));
  EXPECT_EQ(codeOf([&] { backbone.process(floats); }), 0x5a0c1e02u);
}
