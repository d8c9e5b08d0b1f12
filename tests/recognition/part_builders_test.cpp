// Builders of the recognizer model parts over the project's test parts.
#include "recognition/part_builders.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "recognition/part_hashes.hpp"
#include "support/error_capture.hpp"
#include "support/fitter_model_writer.hpp"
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

namespace {

// Index of the method with this impl name, in the form kMethodParts, the hash tables and the
// builders take.
int idx(const char* name) { return methodIndex(findMethodByImplName(name)); }

// Collects the use counts of every cache entry loaded from path, read under the cache mutex. An
// empty result means the file was never loaded, while {0} means it was loaded and every holder has
// since let go.
std::vector<int> usersOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(util::cnnCacheMutex);
  std::vector<int> users;
  for (const util::CNNCacheEntry& e : util::cnnCache)
    if (e.params.cnn_path == path) users.push_back(e.users);
  return users;
}

// Inference settings used for every build in these tests, with advanced multithreading turned off.
nyx::utils::InferenceSettings shared() {
  nyx::utils::InferenceSettings s;
  s.use_advanced_multithreading = false;
  return s;
}

// Text of a wrong-hash refusal up to its code; each check appends the code it expects.
const std::string kWrongHash = "Error 'error creating Recognizer: wrong part hash', error code: ";

class PartBuildersTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = lumivex_test::makeTempDir(); }
  // Restores the built-in hash table and empties the algorithms cache. Without this, overrides
  // from accepted() and cached loaders would carry into the next test.
  void TearDown() override {
    resetRecognizerPartHashesForTesting();
    nyx::utils::releaseAlgorithmsCache();
  }
  // Writes the method's test parts into a subdirectory of their own, suffixed -gpu for the GPU
  // forms, and returns their paths in part order.
  std::vector<std::string> parts(const char* method, bool gpu = false) {
    const std::string d = dir + "/" + method + (gpu ? "-gpu" : "");
    std::string cmd = "mkdir -p '" + d + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return rp::writeMethodParts(d, idx(method), gpu);
  }
  // Writes a network as part `part` of `method` and makes it that part's
  // expected hash.
  std::string accepted(const char* method, int part, const std::string& network, const std::string& name) {
    // The override stays in force until TearDown, so later builds in the same test check against
    // it too.
    const std::string path = dir + "/" + name;
    rp::writePart(path, idx(method), part, network);
    RecognizerPartHashTable t = recognizerPartHashes();
    t.hash[idx(method)][part] = rp::miniHashOf(network);
    setRecognizerPartHashesForTesting(t);
    return path;
  }
  std::string dir;
};

// Each crop-by-eyes method gets a one-entry list with a 200-square input, the eye targets of its
// crop set and the channel count of the written part. method6.3's set moves the targets to x 50
// and 150; the others keep 65 and 135.
TEST_F(PartBuildersTest, CropByEyesRecordsAndTargets) {
  struct Case {
    const char* method;
    cv::Point2f left, right;
  };
  const Case cases[] = {{"method6", {65, 65}, {135, 65}}, {"method6.3", {50, 50}, {150, 50}},
                        {"method6v6", {65, 65}, {135, 65}}, {"method8v6", {65, 65}, {135, 65}}};
  for (const Case& c : cases) {
    const auto p = parts(c.method);
    const int m = idx(c.method);
    const auto list = buildCropByEyesPart(m, 0, cropByEyesParams(kMethodParts[m].crop), shared(), p);
    ASSERT_EQ(list.cnns.size(), 1u) << c.method;
    EXPECT_EQ(list.cnns[0].left_eye_target, c.left) << c.method;
    EXPECT_EQ(list.cnns[0].right_eye_target, c.right) << c.method;
    EXPECT_EQ(list.cnns[0].input_size, 200);
    EXPECT_EQ(list.cnns[0].output_size, rp::partChannels(m, 0)) << c.method;
  }
}

TEST_F(PartBuildersTest, CropByEyesChecksInOrder) {
  const int m6 = idx("method6");
  const auto params = cropByEyesParams(CropSet::E1);
  const std::string missing = dir + "/never.bin";
  // With an empty path list the index check fails before any file is opened, so no cache entry
  // appears for any path.
  EXPECT_EQ(messageOf([&] { buildCropByEyesPart(m6, 0, params, shared(), {}); }),
            "Assertion 'part_index < (int) parts.size()' failed, error code: 0x80afe8db.");
  EXPECT_TRUE(usersOf(missing).empty());

  // Files of other methods: the hash message, never a size message.
  const std::string other = dir + "/other.bin";
  nf::writeFile(other, rp::partNetwork(idx("method9v30"), 1));
  // A network written for another method fails the hash check, which runs before any size check.
  EXPECT_EQ(messageOf([&] { buildCropByEyesPart(m6, 0, params, shared(), {other}); }),
            kWrongHash + "0x44da94af.");
  const auto p7v2 = parts("method7v2");
  // method7v2's parts handed to method7 are refused with the same wrong-hash code.
  EXPECT_EQ(codeOf([&] { buildSixPartList(idx("method7"), shared(), p7v2); }), 0x44da94afu);

  struct Case {
    nf::Shape input;
    std::vector<float> output;
    std::uint32_t code;
  };
  // Each case has an accepted hash but a wrong shape: three input channels, a 224 input, then a
  // single output value. Each is refused with its own code.
  const Case cases[] = {{{3, 200, 200}, {1, 2}, 0x7fef4d73},
                        {{1, 224, 224}, {1, 2}, 0xb270f211},
                        {{1, 200, 200}, {1}, 0x45f2b59c}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = accepted("method6", 0, lumivex_test::fittermodels::constantNetwork(c.input, c.output),
                                      "c" + std::to_string(n++) + ".bin");
    EXPECT_EQ(codeOf([&] { buildCropByEyesPart(m6, 0, params, shared(), {path}); }), c.code) << n;
    // After each refusal the opened loader is released, so the cache keeps the entry with no
    // users.
    EXPECT_EQ(usersOf(path), std::vector<int>{0}) << n;
  }
}

TEST_F(PartBuildersTest, SixPartListsShareTheMirroredPartsNetwork) {
  const auto p = parts("method7");
  // The six entries' channels add to 25. Entries 2 and 3 are distinct loader objects over one
  // cached network, so part file 2 counts two users. Entry 3 is the mirrored one, and entry 5 gets
  // the single-precision targets of crop set 6.
  auto list = buildSixPartList(idx("method7"), shared(), p);
  ASSERT_EQ(list.cnns.size(), 6u);
  EXPECT_EQ(list.output_size(), nyx::cnn::Size(3 + 5 + 2 + 2 + 6 + 7, 1, 1));
  EXPECT_NE(list.cnns[2].loader.get(), list.cnns[3].loader.get());
  EXPECT_EQ(&list.cnns[2].loader->get_cnn(), &list.cnns[3].loader->get_cnn());
  EXPECT_EQ(usersOf(p[2]), std::vector<int>{2});
  EXPECT_TRUE(list.cnns[3].flip);
  EXPECT_EQ(list.cnns[5].left_eye_target, cv::Point2f(22.222221f, -71.111115f));
  EXPECT_EQ(list.cnns[5].right_eye_target, cv::Point2f(177.77777f, -71.111115f));

  // Four files: the sixth entry (part file 4) is missing; nothing stays in use.
  releasePartVector(list);
  const std::vector<std::string> four(p.begin(), p.begin() + 4);
  EXPECT_EQ(messageOf([&] { buildSixPartList(idx("method7"), shared(), four); }),
            "Assertion 'part_index < (int) parts.size()' failed, error code: 0x80afe8db.");
  // The failed build let go of every loader it opened, so all four files end at zero users.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(usersOf(p[i]), std::vector<int>{0}) << i;
}

TEST_F(PartBuildersTest, CropByFdaBuildsFromTwoPathsAndChecksInOrder) {
  const int m = idx("method9v30");
  const auto p = parts("method9v30");
  const std::string missing = dir + "/never.bin";
  // The path count (2 to 4) is checked before anything is opened: one path and five paths fail
  // alike, and the missing file never enters the cache.
  EXPECT_EQ(messageOf([&] { buildCropByFdaPart(m, shared(), {missing}); }),
            "Assertion 'parts.size() == 2 || parts.size() == 3 || parts.size() == 4' failed, error code: 0x93a04bb1.");
  EXPECT_EQ(codeOf([&] { buildCropByFdaPart(m, shared(), {missing, missing, missing, missing, missing}); }),
            0x93a04bb1u);
  EXPECT_TRUE(usersOf(missing).empty());

  // Two paths are enough. The result takes a 3×112×112 colour input with the insightface crop and
  // no normalization.
  crop_by_fda::CnnT part = buildCropByFdaPart(m, shared(), {p[0], p[1]});
  EXPECT_FALSE(part.empty());
  EXPECT_EQ(part.input_size, nyx::cnn::Size(3, 112, 112));
  EXPECT_EQ(part.crop_type, nyx::crop_by_fda::FACE_CROP_INSIGHTFACE);
  EXPECT_TRUE(part.color_input);
  EXPECT_FALSE(part.normalize_input);
  crop_by_fda::CnnT target;
  // assignCropPartSettings moves the handles, leaving the source empty while the target's network
  // gives 8 channels. Releasing the target brings part file 1 back to zero users.
  assignCropPartSettings(target, part);
  EXPECT_TRUE(part.empty());
  EXPECT_EQ(target.output_size(), nyx::cnn::Size(8, 1, 1));
  releasePartHandles(target);
  EXPECT_EQ(usersOf(p[1]), std::vector<int>{0});

  // A fitter other than the expected one: refused before the crop network is opened.
  RecognizerPartHashTable t = recognizerPartHashes();
  // One flipped bit in the expected fitter hash makes the fitter check fail. Since that check runs
  // first, the missing crop file is never opened.
  t.fda_mini_hash ^= 1u;
  setRecognizerPartHashesForTesting(t);
  EXPECT_EQ(messageOf([&] { buildCropByFdaPart(m, shared(), {p[0], missing}); }),
            "Assertion 'result.fda_fitter->get_cnn_mini_hash() == fda_mini_hash' failed, error code: 0x1024f38f.");
  EXPECT_TRUE(usersOf(missing).empty());
  // Reset here so the rest of the test checks against the built-in fitter hash again.
  resetRecognizerPartHashesForTesting();

  // The crop network of another method, under this method's key.
  const std::string foreign = dir + "/foreign.bin";
  // method9v300's crop network written under method9v30's key still fails the hash check.
  rp::writePart(foreign, m, 1, rp::partNetwork(idx("method9v300"), 1));
  EXPECT_EQ(messageOf([&] { buildCropByFdaPart(m, shared(), {p[0], foreign}); }), kWrongHash + "0x8b793055.");

  // Each remaining network is given an accepted hash, so only the shape rules decide. Two input
  // channels are refused for method9v30, a 3×112×112 input is refused for method9v30mask, and a
  // 1×112×112 input is accepted for method9v30.
  const std::string two = accepted("method9v30", 1, lumivex_test::fittermodels::constantNetwork({2, 112, 112}, {1, 2}), "two.bin");
  EXPECT_EQ(codeOf([&] { buildCropByFdaPart(m, shared(), {p[0], two}); }), 0x67194869u);
  const std::string square =
      accepted("method9v30mask", 1, lumivex_test::fittermodels::constantNetwork({3, 112, 112}, {1, 2}), "sq.bin");
  EXPECT_EQ(codeOf([&] { buildCropByFdaPart(idx("method9v30mask"), shared(), {p[0], square}); }), 0x97fb40bau);
  const std::string grey =
      accepted("method9v30", 1, lumivex_test::fittermodels::constantNetwork({1, 112, 112}, {1, 2}), "grey.bin");
  EXPECT_NO_THROW(buildCropByFdaPart(m, shared(), {p[0], grey}));
}

TEST_F(PartBuildersTest, GpuModelsSelectTheGpuHashes) {
  nyx::utils::InferenceSettings gpu = shared();
  // With gpu_models set, method10v30's CPU files fail the hash check for both the crop part and
  // head 2, while its GPU files pass. method12v30's CPU files pass, so its GPU hashes must equal
  // its CPU ones. Part 0, the fitter, comes from the CPU set in every case.
  gpu.gpu_models = true;
  const auto p10 = parts("method10v30");
  EXPECT_EQ(codeOf([&] { buildCropByFdaPart(idx("method10v30"), gpu, p10); }), 0x8b793055u);
  EXPECT_EQ(codeOf([&] { buildNnPart(idx("method10v30"), 2, gpu, p10); }), 0x35304b28u);
  const auto p10g = parts("method10v30", true);
  EXPECT_NO_THROW(buildCropByFdaPart(idx("method10v30"), gpu, {p10[0], p10g[1]}));
  EXPECT_NO_THROW(buildNnPart(idx("method10v30"), 2, gpu, p10g));
  const auto p12 = parts("method12v30");
  EXPECT_NO_THROW(buildCropByFdaPart(idx("method12v30"), gpu, p12));
  EXPECT_NO_THROW(buildNnPart(idx("method12v30"), 3, gpu, p12));
}

TEST_F(PartBuildersTest, Heads) {
  const int m = idx("method9v300");
  auto p = parts("method9v300");
  const std::vector<std::string> three(p.begin(), p.begin() + 3);
  // Requesting part 3 with only three paths fails the index check.
  EXPECT_EQ(messageOf([&] { buildNnPart(m, 3, shared(), three); }),
            "Assertion 'NnT::part_index < (int) parts.size()' failed, error code: 0x84cf9cc6.");
  // Head 2 outputs 512 values, and its loader is the single user of part file 2.
  auto head = buildNnPart(m, 2, shared(), p);
  EXPECT_EQ(head->get_cnn().output_size(), nyx::cnn::Size(512, 1, 1));
  EXPECT_EQ(usersOf(p[2]), std::vector<int>{1});
  // The small head's network where the large head belongs: refused, and the
  // cache's use counts come back to where they were.
  const std::string swapped = dir + "/swapped.bin";
  rp::writePart(swapped, m, 2, rp::partNetwork(m, 3));
  p[2] = swapped;
  // The refused build leaves the swapped file at zero users and does not touch the first head,
  // which still holds the original part file 2.
  EXPECT_EQ(messageOf([&] { buildNnPart(m, 2, shared(), p); }), kWrongHash + "0x35304b28.");
  EXPECT_EQ(usersOf(swapped), std::vector<int>{0});
  EXPECT_EQ(usersOf(three[2]), std::vector<int>{1});
}

}  // namespace
