// Recognizers of the 32 methods built from the project's test parts: the
// factory, construction, teardown and template making.
#include "recognition/cnn_recognizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "recognition/part_hashes.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
#include "support/memory_streams.hpp"
#include "support/network_file_writer.hpp"
#include "support/recognizer_test_parts.hpp"
#include "support/test_paths.hpp"
#include "utils/algorithms_cache.hpp"

using namespace zorb::lumivex;
using namespace zorb::lumivex::cnnrimpl;
using lumivex_test::codeOf;
using lumivex_test::messageOf;
namespace rp = lumivex_test::recparts;
namespace nf = lumivex_test::netfile;
using nyx::fitter::NyxKeyPoints;

namespace {

// Maps an implementation name to the method's index through the method table. Part files and hash
// table entries are both addressed by that index.
int idx(const char* name) { return methodIndex(findMethodByImplName(name)); }

// The ROC line goes into every generated ini. ConstructionChecks shows that a config without it
// fails to construct.
const char* kRoc = "roc: [0, 0.0, 0.5, 0.0, 1000, 1.0, 1.0, 1.0]\n";

// Shells out to mkdir -p with the path in single quotes. A failed ASSERT here records the failure
// but only returns from this helper.
void mkdirs(const std::string& d) { ASSERT_EQ(std::system(("mkdir -p '" + d + "'").c_str()), 0); }

class CnnRecognizerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary root, so config and part files never carry over between
  // tests. Ini files go under conf/rec/, and the part keys name paths under share/.
  void SetUp() override {
    root = lumivex_test::makeTempDir() + "/";
    conf = root + "conf/rec/";
    mkdirs(conf);
  }
  // Undoes any override installed by setRecognizerPartHashesForTesting and releases the algorithms
  // cache. Parts loaded or faked by one test then cannot reach the next;
  // LaterRecognizersShareLoadedParts shows loaded parts otherwise stay shared.
  void TearDown() override {
    resetRecognizerPartHashesForTesting();
    nyx::utils::releaseAlgorithmsCache();
  }
  // Writes the method's test parts under share/<method>/ and returns the ini
  // lines naming them.
  std::string partKeys(const char* method) {
    mkdirs(root + "share/" + method);
    // Keys are numbered by position in the returned list. This relies on the writer naming its
    // files part<i>.bin in that directory.
    const auto paths = rp::writeMethodParts(root + "share/" + method, idx(method));
    std::string keys;
    for (std::size_t i = 0; i < paths.size(); ++i)
      keys += "part" + std::to_string(i) + ": \"share/" + method + "/part" + std::to_string(i) + ".bin\"\n";
    return keys;
  }
  std::string ini(const std::string& name, const std::string& body) {
    const std::string path = conf + name;
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path) << "%YAML:1.0\n" << body;
    return path;
  }
  std::string methodIni(const char* method, const std::string& name = "recognizer.xml") {
    // A complete valid config: implementation name, ROC line and one key for each of the method's
    // test parts.
    return ini(name, std::string("recognizer_impl_name: \"") + method + "\"\n" + kRoc + partKeys(method));
  }
  std::unique_ptr<Recognizer> make(const std::string& path) {
    // createRecognizer returns an owning raw pointer. Construction failures arrive as exceptions,
    // which the codeOf and messageOf helpers turn into codes and messages.
    return std::unique_ptr<Recognizer>(createRecognizer(path.c_str(), 0, nullptr, nullptr, false));
  }
  // root ends in '/', and conf is root + "conf/rec/".
  std::string root, conf;
};

TEST_F(CnnRecognizerTest, EveryMethodBuildsFromItsTestPartsAndReportsItsName) {
  for (std::size_t m = 0; m < kRecognitionMethodsCount; ++m) {
    const char* name = kRecognitionMethods[m].impl_name;
    // Each method gets its own ini file name, and the failure output names the method.
    const auto r = make(methodIni(name, std::string(name) + ".xml"));
    EXPECT_EQ(r->methodName(), kRecognitionMethods[m].display_name) << name;
  }
}

TEST_F(CnnRecognizerTest, FactoryErrors) {
  EXPECT_EQ(messageOf([] { createRecognizer(nullptr, 0, nullptr, nullptr, false); }),
            "Assertion 'ini_file != __null' failed (error creating Recognizer: got NULL instead of file path ), error "
            "code: 0x6aa6b247.");
  // A bare relative file name that does not exist where it is looked up fails with its own code.
  EXPECT_EQ(codeOf([] { createRecognizer("recognizer.xml", 0, nullptr, nullptr, false); }), 0x9a9b427fu);
  // The display-style spelling is rejected as a wrong implementation name; the working configs use
  // the lowercase implementation names.
  const std::string wrong = ini("wrong.xml", std::string("recognizer_impl_name: \"Method6\"\n") + kRoc);
  EXPECT_EQ(messageOf([&] { make(wrong); }),
            "Error 'error creating Recognizer: wrong recognizer_impl_name', error code: 0xd3924289.");
  // The same file that reaches the name check with 0 gives a different code with -1, so that
  // argument is checked before the implementation name.
  EXPECT_EQ(codeOf([&] { createRecognizer(wrong.c_str(), -1, nullptr, nullptr, false); }), 0x83bb2e68u);
  EXPECT_EQ(codeOf([&] { createRecognizer((conf + "missing.xml").c_str(), 0, nullptr, nullptr, false); }), 0x2e5d42a1u);
  // A file that does not parse: the same code, with the parse error as the
  // cause rather than the error number the open left.
  const std::string broken = ini("broken.xml", "recognizer_impl_name: [\"Method6\"\n");
  EXPECT_EQ(messageOf([&] { make(broken); }),
            "Assertion 'file_storage.isOpened()' failed (error creating Recognizer: ini file '" + broken +
                "' not opened. System error description: " + broken +
                "(2): Missing , between the elements ), error code: 0x2e5d42a1.");

  // One link is followed, from the linking file's directory; a second is refused.
  methodIni("method6", "b.xml");
  const std::string a = ini("a.xml", "recognizer_impl_name: \"method_link\"\nrecognizer_config: \"../other/b.xml\"\n");
  // Following a.xml's single link yields a working method6 recognizer.
  EXPECT_EQ(make(a)->methodName(), "Method_6");
  const std::string c = ini("c.xml", "recognizer_impl_name: \"method_link\"\nrecognizer_config: \"a.xml\"\n");
  // c.xml links to a.xml, which is itself a link, so the second hop is refused.
  EXPECT_EQ(codeOf([&] { make(c); }), 0xccb6c76eu);
  const std::string e = ini("e.xml", "recognizer_impl_name: \"method_link\"\nrecognizer_config: \"\"\n");
  const std::string message = messageOf([&] { make(e); });
  // An empty link resolves to the linking file's directory, conf itself, which cannot be opened as
  // an ini. find is used because the rest of the message carries system error text.
  EXPECT_NE(message.find("error creating Recognizer: ini file '" + conf + "' not opened."), std::string::npos) << message;
}

TEST_F(CnnRecognizerTest, ConstructionChecks) {
  const std::string keys = partKeys("method9v30");
  // Valid part keys but no ROC line.
  EXPECT_EQ(codeOf([&] { make(ini("noroc.xml", "recognizer_impl_name: \"method9v30\"\n" + keys)); }), 0x3e4d4fe3u);
  // A ROC line but no part keys.
  EXPECT_EQ(messageOf([&] { make(ini("noparts.xml", std::string("recognizer_impl_name: \"method9v30\"\n") + kRoc)); }),
            "Assertion 'parts.size() > 0' failed, error code: 0x66ab405c.");
  // part0, part1 and part3: two paths, so the first head is missing.
  const std::string gap = ini("gap.xml", std::string("recognizer_impl_name: \"method9v30\"\n") + kRoc +
                                             "part0: \"share/method9v30/part0.bin\"\npart1: \"share/method9v30/part1.bin\"\n"
                                             "part3: \"share/method9v30/part3.bin\"\n");
  EXPECT_EQ(codeOf([&] { make(gap); }), 0x84cf9cc6u);

  // A 512-channel head where method6v6 needs 1024.
  const int m = idx("method6v6");
  const std::string keys6 = partKeys("method6v6");
  // A network whose output is 512 given values, which ends up as the method6v6 head in part 1.
  const std::string head = lumivex_test::fittermodels::constantNetwork({8, 1, 1}, std::vector<float>(512, 0.f));
  rp::writePart(root + "share/method6v6/part1.bin", m, 1, head);
  // The table is copied once and reused for the method7 case, so both overrides stay installed
  // together.
  RecognizerPartHashTable t = recognizerPartHashes();
  // Part 1's hash entry is set to the new head's hash; the failure then comes from the channel
  // check quoted below.
  t.hash[m][1] = rp::miniHashOf(head);
  setRecognizerPartHashesForTesting(t);
  EXPECT_EQ(messageOf([&] { make(ini("h.xml", std::string("recognizer_impl_name: \"method6v6\"\n") + kRoc + keys6)); }),
            "Assertion 'output_size.channels == Template::FEATURE_SIZE' failed, error code: 0x85bca6e9.");

  // A method7 head whose input is not the six parts' sum.
  const int m7 = idx("method7");
  const std::string keys7 = partKeys("method7");
  // The head's input shape {24,1,1} differs from the sum of the other method7 parts' outputs, and
  // part 5 is replaced with it.
  const std::string head7 = lumivex_test::fittermodels::constantNetwork({24, 1, 1}, std::vector<float>(128, 0.f));
  rp::writePart(root + "share/method7/part5.bin", m7, 5, head7);
  t.hash[m7][5] = rp::miniHashOf(head7);
  setRecognizerPartHashesForTesting(t);
  EXPECT_EQ(codeOf([&] { make(ini("h7.xml", std::string("recognizer_impl_name: \"method7\"\n") + kRoc + keys7)); }),
            0x4aa445b9u);
}

// Key points holding only the two eyes, with an undefined point source.
NyxKeyPoints eyes(double lx, double ly, double rx, double ry) {
  NyxKeyPoints kp;
  kp.points_source = NyxKeyPoints::PS_UNDEFINED;
  std::vector<NyxKeyPoints::Point> pts(2);
  pts[0].feature = NyxKeyPoints::FF_LEFT_EYE;
  pts[0].x = lx;
  pts[0].y = ly;
  pts[1].feature = NyxKeyPoints::FF_RIGHT_EYE;
  pts[1].x = rx;
  pts[1].y = ry;
  kp.setPoints(pts);
  return kp;
}

RawSample sampleOf(const cv::Mat& img, const NyxKeyPoints& kp) {
  bool too_small = false;
  // The image goes with a fixed 120x120 rect centred at (100,100); the other arguments are zeros
  // and ones. too_small is an output that is discarded.
  return RawSample(imaget::makeImageFromMat(img, false, false), kp, cv::RotatedRect({100, 100}, {120, 120}, 0), 0, 0,
                   too_small, NyxKeyPoints(), 0, 0, 0, 1.f, 1.f);
}

std::vector<std::uint8_t> saved(Template* t) {
  lumivex_test::MemorySink sink;
  // Serializes through saveImpl into memory, with no file involved.
  t->saveImpl(sink);
  return sink.bytes;
}

TEST_F(CnnRecognizerTest, HeadOutputsArePackedIntoTheRecord) {
  const int m = idx("method6v6");
  const std::string keys = partKeys("method6v6");
  RecognizerPartHashTable t = recognizerPartHashes();
  // Head outputs for part 1 (1024 values) and part 2 (32 values) of method6v6.
  const std::vector<std::vector<float>> heads = {std::vector<float>(1024), std::vector<float>(32)};
  for (int h = 0; h < 2; ++h) {
    std::vector<float> v = heads[h];
    // Even indices are positive and odd negative, for example head 0 gives +0.05, -0.05, ... Since
    // the pattern alternates, every packed pair of values is the same, and so every byte below is
    // the same.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (i % 2 ? -1.f : 1.f) * (h == 0 ? 0.05f : 0.1f);
    const std::string net = lumivex_test::fittermodels::constantNetwork({8, 1, 1}, v);
    // Heads go into parts 1 and 2, and the hash entries at the same indices are updated to match.
    rp::writePart(root + "share/method6v6/part" + std::to_string(h + 1) + ".bin", m, h + 1, net);
    t.hash[m][h + 1] = rp::miniHashOf(net);
  }
  setRecognizerPartHashesForTesting(t);
  auto r = make(ini("r.xml", std::string("recognizer_impl_name: \"method6v6\"\n") + kRoc + keys));
  cv::Mat img(200, 200, CV_8UC1, cv::Scalar(90));
  const RawSample sample = sampleOf(img, eyes(65, 65, 135, 65));
  apiException* e = nullptr;
  std::unique_ptr<Template> tmpl(r->processing(&sample, &e));
  ASSERT_EQ(e, nullptr) << e->message;
  const auto bytes = saved(tmpl.get());
  // 536 = 4 begin-label bytes + 512 bytes for 1024 values + 16 bytes for 32 values + 4 end-label
  // bytes, so two values share each byte.
  ASSERT_EQ(bytes.size(), 536u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<std::uint8_t>{0x5d, 0xcd, 0x63, 0xcc}));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 4, bytes.begin() + 516), std::vector<std::uint8_t>(512, 0xD4));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 516, bytes.begin() + 532), std::vector<std::uint8_t>(16, 0xF2));
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 532, bytes.end()), (std::vector<std::uint8_t>{0xb8, 0x44, 0x55, 0xb0}));

  // Saved and loaded back: distance 0 to the original; a second template takes the next row.
  lumivex_test::MemorySource source(bytes);
  std::unique_ptr<Template> loaded(r->loadTemplate(source, &e));
  ASSERT_EQ(e, nullptr);
  // Every slot starts at 9, so a written 0 is visible.
  double d[4] = {9, 9, 9, 9};
  r->verifyMatch(tmpl.get(), loaded.get(), d, d + 1, d + 2, d + 3, &e);
  ASSERT_EQ(e, nullptr);
  EXPECT_EQ(d[0], 0.0);
  // The distance function agrees with verifyMatch's first output.
  EXPECT_EQ(r->getDistanceFunction()(tmpl.get(), loaded.get()), 0.0);
}

TEST_F(CnnRecognizerTest, Method6TemplatesAreTheRunnersOutputBitForBit) {
  auto r = make(methodIni("method6"));
  auto* rec = dynamic_cast<CNNRecognizer<methods::method6>*>(r.get());
  ASSERT_NE(rec, nullptr);
  cv::Mat img(220, 220, CV_8UC1);
  cv::randu(img, 0, 255);
  const NyxKeyPoints kp = eyes(70, 80, 140, 82);
  const RawSample sample = sampleOf(img, kp);
  // The recognizer's own eyes runner is run on the same image and key points, giving the expected
  // tensor.
  nyx::cnn::BufferPool pool;
  nyx::cnn::Tensor expected;
  rec->eyesRunner().process(sample.image(), kp, expected, pool);
  apiException* e = nullptr;
  std::unique_ptr<Template> t(r->processing(&sample, &e));
  ASSERT_EQ(e, nullptr);
  const auto bytes = saved(t.get());
  // 520 = 4-byte begin label + 512 feature bytes + 4-byte end label.
  ASSERT_EQ(bytes.size(), 8u + 512u);
  // The feature bytes start right after the begin label.
  EXPECT_EQ(std::memcmp(bytes.data() + 4, expected.data(), 512), 0);

  // Samples without an image or without eye points take no row.
  const RawSample empty;
  std::unique_ptr<Template> none(r->processing(&empty, &e));
  // The caller owns the returned exception; the unique_ptr deletes it.
  std::unique_ptr<apiException> owned(e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0xf0a62746u);
  // The counter still reads 1 from the one template made above; the empty sample added nothing.
  EXPECT_EQ(rec->featureStorage().largeFeatureCount(), 1u);
}

TEST_F(CnnRecognizerTest, NonFiniteFeaturesAreRefusedBeforeARowIsTaken) {
  const int m = idx("method6v5");
  const std::string keys = partKeys("method6v5");
  std::vector<float> v(1024, 0.25f);
  // One NaN among otherwise finite outputs is enough to refuse the template.
  v[17] = std::nanf("");
  const std::string net = lumivex_test::fittermodels::constantNetwork({8, 1, 1}, v);
  rp::writePart(root + "share/method6v5/part1.bin", m, 1, net);
  RecognizerPartHashTable t = recognizerPartHashes();
  t.hash[m][1] = rp::miniHashOf(net);
  setRecognizerPartHashesForTesting(t);
  auto r = make(ini("n.xml", std::string("recognizer_impl_name: \"method6v5\"\n") + kRoc + keys));
  cv::Mat img(200, 200, CV_8UC1, cv::Scalar(90));
  const RawSample sample = sampleOf(img, eyes(65, 65, 135, 65));
  apiException* e = nullptr;
  std::unique_ptr<Template> none(r->processing(&sample, &e));
  std::unique_ptr<apiException> owned(e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x5b8e3f62u);
  auto* rec = dynamic_cast<CNNRecognizer<methods::method6v5>*>(r.get());
  // Not even a chunk was opened, so the check precedes any allocation.
  EXPECT_EQ(rec->featureStorage().largeFeatureChunk(), nullptr);
}

TEST_F(CnnRecognizerTest, TwinMethodsShareTheNameButNotTheirTemplates) {
  auto a = make(methodIni("method12v30", "a.xml"));
  auto b = make(methodIni("method12v30m", "b.xml"));
  EXPECT_EQ(a->methodName(), "Method_12.30");
  EXPECT_EQ(b->methodName(), "Method_12.30");
  // A method12v30 record with 256 feature bytes and 16 more bytes between its 4-byte labels,
  // filled with 0x11.
  std::vector<std::uint8_t> record(8 + 256 + 16, 0x11);
  const std::uint32_t begin = methods::method12v30::BEGIN_LABEL, end = methods::method12v30::END_LABEL;
  std::memcpy(record.data(), &begin, 4);
  std::memcpy(record.data() + record.size() - 4, &end, 4);
  lumivex_test::MemorySource source(record);
  apiException* e = nullptr;
  std::unique_ptr<Template> t(a->loadTemplate(source, &e));
  ASSERT_EQ(e, nullptr);
  double d[4];
  // b rejects a template made by a, even though both report the same method name.
  b->verifyMatch(t.get(), t.get(), d, d + 1, d + 2, d + 3, &e);
  std::unique_ptr<apiException> owned(e);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 0x2b086de7u);
  // Templates outlive their recognizer.
  a.reset();
  // The template still serializes to the same bytes after its recognizer is gone.
  EXPECT_EQ(saved(t.get()), record);
}

}  // namespace

namespace {

TEST_F(CnnRecognizerTest, LaterRecognizersShareLoadedPartsUntilTheLastIsGone) {
  const std::string path = methodIni("method8v6");
  auto first = make(path);
  const std::string share = root + "share/method8v6", away = root + "share/away";
  // Moving the directory makes every part file of method8v6 unreachable.
  ASSERT_EQ(std::rename(share.c_str(), away.c_str()), 0);
  auto second = make(path);  // reads no part file
  EXPECT_EQ(second->methodName(), "Method_8.6");
  first.reset();
  second.reset();
  // With no recognizer left, nothing is shared, so the parts are looked for on disk and not found.
  EXPECT_EQ(codeOf([&] { make(path); }), 0xb9e99f40u);  // the files are read again
  ASSERT_EQ(std::rename(away.c_str(), share.c_str()), 0);
  EXPECT_NO_THROW(make(path));
}

NyxKeyPoints fdaFace(float cx, float cy) {
  // Fixed offsets of 21 points around the centre, each given 0.9 as its second value. Visibility
  // and direction flags are set, with top along -y and front along +z.
  static const float unit[21][2] = {{-30, -25}, {-20, -28}, {-10, -25}, {10, -25}, {20, -28}, {30, -25}, {-25, -15},
                                    {-15, -15}, {15, -15},  {25, -15},  {-5, 5},   {0, 8},    {5, 5},     {-12, 20},
                                    {0, 18},    {12, 20},   {0, 24},    {-32, 0},  {32, 0},   {0, 40},    {0, -5}};
  std::vector<cv::Point2f> pts;
  for (const auto& u : unit) pts.emplace_back(cx + u[0], cy + u[1]);
  NyxKeyPoints kp = nyx::fitter::keyPointsFromFda21(pts, std::vector<float>(21, 0.9f));
  kp.with_points_visibility = true;
  kp.with_directions = true;
  kp.top_direction = cv::Vec3f(0, -1, 0);
  kp.front_direction = cv::Vec3f(0, 0, 1);
  return kp;
}

TEST_F(CnnRecognizerTest, FdaKeypointsMakeTemplatesWithoutRefitAndRowsNeverShared) {
  // method9v300 with a colour image, using the 21-point key points.
  auto r = make(methodIni("method9v300"));
  cv::Mat img(300, 300, CV_8UC3);
  cv::randu(img, 0, 255);
  const RawSample sample = sampleOf(img, fdaFace(150, 150));
  apiException* e = nullptr;
  std::unique_ptr<Template> t(r->processing(&sample, &e));
  ASSERT_EQ(e, nullptr) << e->message;
  const auto record = saved(t.get());
  EXPECT_EQ(record.size(), 280u);

  // processing and loadTemplate on two threads: every template has a row of its own.
  std::vector<std::unique_ptr<Template>> made(40), loaded(40);
  std::thread a([&] {
    for (auto& m : made) {
      apiException* ex = nullptr;
      m.reset(r->processing(&sample, &ex));
      // Exceptions are freed here; a failed call leaves a null template, which the ASSERT_NE below
      // reports.
      delete ex;
    }
  });
  std::thread b([&] {
    for (auto& l : loaded) {
      lumivex_test::MemorySource source(record);
      apiException* ex = nullptr;
      l.reset(r->loadTemplate(source, &ex));
      delete ex;
    }
  });
  a.join();
  b.join();
  std::set<std::pair<const void*, std::uint32_t>> rows;
  for (auto* list : {&made, &loaded})
    for (auto& x : *list) {
      ASSERT_NE(x, nullptr);
      auto& m = methods::method9v300::cast(*x);
      // Each (chunk, row) pair must be new, and each record must equal the first one, since the
      // inputs are identical.
      EXPECT_TRUE(rows.insert({m.featureChunk(), m.row()}).second);
      EXPECT_EQ(saved(x.get()), record);
    }
}

}  // namespace

namespace {

TEST_F(CnnRecognizerTest, SmallRowsLieAtTheirOffsetInTheSmallChunk) {
  auto r = make(methodIni("method12v50"));
  using M = methods::method12v50;
  std::vector<std::uint8_t> record(M::RECORD_BYTES, 0x21);
  const std::uint32_t begin = M::BEGIN_LABEL, end = M::END_LABEL;
  std::memcpy(record.data(), &begin, 4);
  std::memcpy(record.data() + record.size() - 4, &end, 4);
  // The offset check below multiplies by this 24.
  ASSERT_EQ(M::SMALL_ROW_BYTES, 24u);
  for (int i = 0; i < 2; ++i) {
    lumivex_test::MemorySource source(record);
    apiException* e = nullptr;
    std::unique_ptr<Template> t(r->loadTemplate(source, &e));
    ASSERT_EQ(e, nullptr);
    const M& m = M::cast(*t);
    // A fresh recognizer hands out rows 0 and 1 in order.
    EXPECT_EQ(m.row(), static_cast<std::uint32_t>(i));
    const auto* chunk = m.featureChunk();
    const std::uint8_t* base = chunk->small_feature_chunk->rowData(0, M::SMALL_FEATURE_SIZE);
    // Traced: row 0 at offset 0 sits 0 bytes from small row 0; row 1 sits 24 bytes in.
    EXPECT_EQ(m.smallFeatures() - base, std::ptrdiff_t(m.row() + chunk->small_feature_offset) * 24);
  }
}

}  // namespace
