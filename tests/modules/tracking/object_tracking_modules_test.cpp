// The object tracking, human tracking and object view transform blocks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/image_blob.hpp"
#include "inference/model_keys.hpp"
#include "modules/tracking/human_tracking_module.hpp"
#include "modules/tracking/object_tracking_module.hpp"
#include "modules/tracking/object_view_transform.hpp"
#include "support/error_capture.hpp"
#include "support/file_bytes.hpp"
#include "support/network_file_writer.hpp"
#include "support/test_paths.hpp"

using lumivex_test::codeOf;
using lumivex_test::messageOf;
using nyx::data::context::v2::Context;
using nyx::modules::HumanTrackingModule;
using nyx::modules::ObjectTrackingModule;
using nyx::modules::ObjectViewTransform;

namespace {

// One object entry: bbox as four corner values, a score and an id.
Context body(std::vector<double> box, double score, std::int64_t id) {
  Context o;
  for (double v : box) o["bbox"].push_back(v);
  o["score"] = score;
  o["id"] = id;
  return o;
}

// Reads an array Context element by element as doubles.
std::vector<double> doubles(const Context& array) {
  std::vector<double> v;
  for (std::size_t i = 0; i < array.size(); ++i) v.push_back(array[static_cast<std::int64_t>(i)].get<double>());
  return v;
}

// Track ids of "output_tracks" by their "real_id".
std::map<std::int64_t, std::int64_t> trackIdsByRealId(Context& data) {
  std::map<std::int64_t, std::int64_t> ids;
  Context& tracks = data["output_tracks"];
  // isEmpty is checked before size, so an "output_tracks" holding no tracks yields an empty map.
  for (std::size_t i = 0; !tracks.isEmpty() && i < tracks.size(); ++i) {
    Context& t = tracks[static_cast<std::int64_t>(i)];
    ids[t["real_id"].get<std::int64_t>()] = t["track_id"].get<std::int64_t>();
  }
  return ids;
}

// With re-identification on, the test ONNX model is enciphered with the body re-identification key
// and written to a fresh temporary directory. The config points "model_path" at it and the ONNX
// runtime at the test library directory. Its embeddings have 3 values, as
// EmbeddingsOfVisibleBodies checks. With re-identification off, only "use_reid" is set.
Context reidConfig(bool use_reid) {
  Context c;
  c["use_reid"] = use_reid;
  if (use_reid) {
    const std::string path = lumivex_test::makeTempDir() + "/reid.enc";
    lumivex_test::netfile::writeFile(
        path, lumivex_test::netfile::encipher(
                  lumivex_test::readFileBytes(lumivex_test::dataDir() + "/onnx/mean_colour_3_64x32.onnx"),
                  nyx::inference::modelKey(nyx::inference::ModelKeyId::BODY_REIDENTIFICATION),
                  nyx::inference::kModelKeyLength));
    c["reid_settings"]["model_path"] = path;
    c["reid_settings"]["ONNXRuntime"]["library_path"] = lumivex_test::libraryDir();
  }
  return c;
}

}  // namespace

// The block consumes "objects@input" and writes "output_tracks". Corners 0.1, 0.2, 0.3, 0.6 come
// out as top-left plus size: 0.1, 0.2, 0.3 − 0.1 = 0.2 and 0.6 − 0.2 = 0.4. The track's frame_id
// is frame_index + 1.
TEST(ObjectTrackingModuleTest, FramesOutputAndFailures) {
  ObjectTrackingModule block{Context()};
  Context data;
  data["objects"].push_back(body({0.1, 0.2, 0.3, 0.6}, 0.9, 4));
  data["frame_index"] = static_cast<std::uint64_t>(0);
  block.process(data);
  EXPECT_FALSE(data.contains("objects@input"));
  ASSERT_EQ(data["output_tracks"].size(), 1u);
  Context& track = data["output_tracks"][0];
  EXPECT_EQ(track["frame_id"].get<std::int64_t>(), 1);
  EXPECT_EQ(track["class"].get<std::string>(), "track");
  EXPECT_EQ(track["real_id"].get<std::int64_t>(), 4);
  EXPECT_EQ(track["confirmed_track_id"].get<std::int64_t>(), 0);
  const std::vector<double> box = doubles(track["bbox"]);
  const std::vector<double> want = {0.1, 0.2, 0.2, 0.4};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(box[i], want[i], 1e-6);

  // Reusing the frame with index 7 gives frame_id 8.
  data["frame_index"] = static_cast<std::uint64_t>(7);
  block.process(data);
  EXPECT_EQ(data["output_tracks"][0]["frame_id"].get<std::int64_t>(), 8);

  // No objects: an empty "objects" appears and no track is output.
  Context empty;
  empty["frame_index"] = static_cast<std::uint64_t>(0);
  block.process(empty);
  EXPECT_TRUE(empty.contains("objects"));
  EXPECT_TRUE(empty["output_tracks"].isEmpty());

  // A failed call leaves the frame as it was.
  Context bad;
  bad["objects"].push_back(body({0.1, 0.2, 0.3, 0.6}, 0.9, 4));
  // frame_index must be unsigned. The signed value is refused with a type mismatch, and afterwards
  // the frame compares equal to its copy.
  bad["frame_index"] = 3L;  // not unsigned
  const Context before = bad;
  EXPECT_EQ(messageOf([&] { block.process(bad); }), "Context type mismatch: m was requested");
  EXPECT_TRUE(bad == before);
  Context flat;
  // Top and bottom are both 0.2, a zero-height box. It is refused with the library code, again
  // leaving the frame as it was.
  flat["objects"].push_back(body({0.1, 0.2, 0.3, 0.2}, 0.9, 4));
  flat["frame_index"] = static_cast<std::uint64_t>(0);
  const Context flatBefore = flat;
  EXPECT_EQ(codeOf([&] { block.process(flat); }), 0x3e5b7a10u);
  EXPECT_TRUE(flat == flatBefore);
}

TEST(HumanTrackingModuleTest, BodiesFromHeadsAndHeadPairs) {
  HumanTrackingModule block(reidConfig(false));
  // The hook alone: the approximate body of a head, "use_reid" written.
  Context data;
  // The head spans 0.5 to 0.6 across and 0.1 to 0.2 down, so it is 0.1 by 0.1. Its approximate
  // body is 0.43 wide and 0.705 high, starting 0.11 left of and 0.015 above the head, with score
  // 0.7 and class 0; the id is carried over.
  data["heads"].push_back(body({0.5, 0.1, 0.6, 0.2}, 1.0, 11));
  Context plain;
  for (double v : {0.1, 0.1, 0.2, 0.2}) plain["bbox"].push_back(v);  // a head without "id"
  data["heads"].push_back(plain);
  data["objects@input"]["objects"] = std::vector<Context>();
  block.preprocessHook(data);
  Context& heads = data["objects@input"]["approximate_heads"];
  ASSERT_EQ(heads.size(), 2u);
  const std::vector<double> box = doubles(heads[0]["bbox"]);
  const std::vector<double> want = {0.39, 0.085, 0.82, 0.79};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(box[i], want[i], 1e-6);
  EXPECT_EQ(heads[0]["score"].get<double>(), 0.7);
  EXPECT_EQ(heads[0]["class"].get<std::int64_t>(), 0);
  EXPECT_EQ(heads[0]["id"].get<std::int64_t>(), 11);
  // The second head, which has no "id", comes out with id 1.
  EXPECT_EQ(heads[1]["id"].get<std::int64_t>(), 1);
  EXPECT_FALSE(data["objects@input"]["use_reid"].get<bool>());

  // Frame 1: a body under its head is paired; frame 2: a weak body moved too
  // far for the weak stage stays on its track only with its head.
  const auto run = [&](bool withHead) {
    HumanTrackingModule tracker(reidConfig(false));
    Context f1;
    // The body box is exactly the approximate body of the head, so the two are paired in
    // "head_to_body".
    f1["objects"].push_back(body({0.39, 0.085, 0.82, 0.79}, 0.9, 1));
    f1["heads"].push_back(body({0.5, 0.1, 0.6, 0.2}, 1.0, 0));
    f1["frame_index"] = static_cast<std::uint64_t>(0);
    tracker.process(f1);
    const std::int64_t id = f1["output_tracks"][0]["track_id"].get<std::int64_t>();
    EXPECT_EQ(f1["head_to_body"].size(), 1u);
    EXPECT_EQ(f1["head_to_body"][0]["index_head"].get<std::int64_t>(), 0);
    EXPECT_EQ(f1["head_to_body"][0]["track_id"].get<std::int64_t>(), id);
    Context f2;
    // Body and head both move 0.184 to the right (0.39 to 0.574, 0.5 to 0.684), and the body score
    // drops to 0.3. The run returns true only when a track is output and the first one keeps the
    // frame-1 id.
    f2["objects"].push_back(body({0.574, 0.085, 1.004, 0.79}, 0.3, 1));
    if (withHead) f2["heads"].push_back(body({0.684, 0.1, 0.784, 0.2}, 1.0, 0));
    f2["frame_index"] = static_cast<std::uint64_t>(1);
    tracker.process(f2);
    return !f2["output_tracks"].isEmpty() && f2["output_tracks"][0]["track_id"].get<std::int64_t>() == id;
  };
  EXPECT_TRUE(run(true));
  EXPECT_FALSE(run(false));
}

TEST(HumanTrackingModuleTest, EmbeddingsOfVisibleBodies) {
  HumanTrackingModule block(reidConfig(true));
  Context noImage;
  noImage["objects@input"]["objects"] = std::vector<Context>();
  noImage["objects"].push_back(body({0, 0, 1, 1}, 0.9, 0));
  // Re-identification needs the frame's "image"; without it the hook throws.
  EXPECT_ANY_THROW(block.preprocessHook(noImage));

  const struct {
    const char* name;
    std::vector<Context> bodies;
    std::vector<bool> embedded;
  } cases[] = {
      {"scores", {body({0.0, 0.0, 0.2, 0.2}, 0.44, 0), body({0.5, 0.5, 0.7, 0.7}, 0.43, 1)}, {true, false}},
      // 100 x 100 image: area 10 boxes, overlaps 7 and 8.
      {"seventy per cent", {body({0, 0, 0.1, 0.01}, 0.9, 0), body({0.03, 0, 0.13, 0.01}, 0.9, 1)}, {true, true}},
      {"eighty per cent", {body({0, 0, 0.1, 0.01}, 0.9, 0), body({0.02, 0, 0.12, 0.01}, 0.9, 1)}, {false, false}},
      {"covered by a weaker one", {body({0.1, 0.1, 0.2, 0.2}, 0.9, 0), body({0, 0, 0.5, 0.5}, 0.7, 1)}, {true, true}},
      {"past the left edge", {body({-0.1, 0.0, 0.5, 1.0}, 0.9, 0)}, {true}},
      {"right of the image", {body({1.2, 0.1, 1.4, 0.3}, 0.9, 0)}, {false}},
  };
  // Score 0.44 is embedded and 0.43 is not. Two boxes of 10 pixels sharing 7 are both embedded;
  // sharing 8, neither is. A small box inside a weaker, larger one is still embedded, as is the
  // large one. A box partly past the left edge is embedded; one wholly right of the image is not.
  // In OpenCV's BGR order the fill is blue and the left half is red.
  cv::Mat image(100, 100, CV_8UC3, cv::Scalar(255, 0, 0));
  image(cv::Rect(0, 0, 50, 100)).setTo(cv::Scalar(0, 0, 255));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context data;
    nyx::data::cvMatToBsm(data["image"], image, true);
    for (const Context& b : c.bodies) data["objects"].push_back(b);
    // The objects are copied under "objects@input", where the hook writes "embeding" and
    // "use_reid".
    data["objects@input"]["objects"] = Context(data["objects"]);
    block.preprocessHook(data);
    EXPECT_TRUE(data["objects@input"]["use_reid"].get<bool>());
    for (std::size_t i = 0; i < c.embedded.size(); ++i) {
      Context& o = data["objects@input"]["objects"][static_cast<std::int64_t>(i)];
      EXPECT_EQ(o.contains("embeding"), c.embedded[i]) << i;
      if (c.embedded[i]) {
        // Three values per embedding, as the test model gives.
        EXPECT_EQ(o["embeding"].get<std::vector<float>>().size(), 3u);
      }
    }
  }
}

TEST(HumanTrackingModuleTest, ReidentificationKeepsIdsWhenPeopleSwapPlaces) {
  // Frame 1: red on the left, blue on the right; frame 2 swapped.
  const auto frame = [](bool swapped, std::uint64_t index) {
    // The left half is red unless swapped, in which case the right half is. Real id 1 goes to
    // whoever stands on the red half, so real ids follow colours, not places.
    cv::Mat image(64, 64, CV_8UC3, cv::Scalar(255, 0, 0));
    image(cv::Rect(swapped ? 32 : 0, 0, 32, 64)).setTo(cv::Scalar(0, 0, 255));
    Context data;
    nyx::data::cvMatToBsm(data["image"], image, true);
    data["objects"].push_back(body({0.0, 0.0, 0.5, 1.0}, 0.9, swapped ? 2 : 1));   // left person
    data["objects"].push_back(body({0.5, 0.0, 1.0, 1.0}, 0.9, swapped ? 1 : 2));   // right person
    data["frame_index"] = index;
    return data;
  };
  for (const bool use_reid : {true, false}) {
    SCOPED_TRACE(use_reid);
    HumanTrackingModule block(reidConfig(use_reid));
    Context first = frame(false, 0);
    block.process(first);
    const auto before = trackIdsByRealId(first);  // real id 1: red, 2: blue
    ASSERT_EQ(before.size(), 2u);
    Context second = frame(true, 1);
    block.process(second);
    Context& tracks = second["output_tracks"];
    ASSERT_EQ(tracks.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      Context& t = tracks[static_cast<std::int64_t>(i)];
      // The output bbox starts with the left x, 0.0 or 0.5, so 0.25 tells the two places apart.
      const double left = t["bbox"][0].get<double>();
      const std::int64_t id = t["track_id"].get<std::int64_t>();
      // With re-identification the red track (real id 1) is now on the right;
      // without it the ids stay with the places.
      const std::int64_t expected = use_reid ? before.at(left < 0.25 ? 2 : 1) : before.at(left < 0.25 ? 1 : 2);
      EXPECT_EQ(id, expected) << "track at " << left;
    }
  }
}

TEST(ObjectViewTransformTest, MethodsSelectionAndErrors) {
  const auto config = [](std::vector<std::vector<double>> camera, std::vector<std::vector<double>> view,
                         const char* method) {
    // Builds a transform config: calibration camera and view points given pair by pair, class
    // "person" and a 0.5 confidence threshold.
    Context c;
    c["bbox_recalc_method"] = std::string(method);
    c["object_class"] = std::string("person");
    c["confidence_threshold"] = 0.5f;
    for (const auto& p : camera) {
      Context point;
      point.push_back(p[0]);
      point.push_back(p[1]);
      c["calibration"]["camera_points"].push_back(point);
    }
    for (const auto& p : view) {
      Context point;
      point.push_back(p[0]);
      point.push_back(p[1]);
      c["calibration"]["view_points"].push_back(point);
    }
    return c;
  };
  // square maps each calibration point to itself, and wide doubles every x.
  const std::vector<std::vector<double>> square = {{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  const std::vector<std::vector<double>> wide = {{0, 0}, {200, 0}, {200, 100}, {0, 100}};
  const auto object = [](const char* cls, double score) {
    Context o;
    o["class"] = std::string(cls);
    o["score"] = score;
    for (double v : {10.0, 20.0, 30.0, 40.0}) o["bbox"].push_back(v);
    return o;
  };
  const struct {
    const char* method;
    std::vector<std::vector<double>> view;
    std::vector<double> expected;
  } cases[] = {{"middle_of_the_bottom", square, {20, 40}},
               {"bottom", square, {10, 40, 30, 40}},
               {"", square, {10, 20, 30, 40}},
               {"no", wide, {20, 20, 60, 40}}};
  // For box 10, 20, 30, 40: "middle_of_the_bottom" gives ((10 + 30) / 2, 40) = (20, 40), and
  // "bottom" gives the two bottom corners (10, 40) and (30, 40). "" returns the four values
  // through the square mapping. "no" under the wide mapping doubles x, so 10 becomes 20 and 30
  // becomes 60.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    ObjectViewTransform block(config(square, c.view, c.method));
    Context data;
    // Only the first object gets "views". A score of 0.5 passes the 0.5 threshold, 0.4 falls below
    // it, and the car is another class.
    data["objects"].push_back(object("person", 0.5));
    data["objects"].push_back(object("person", 0.4));
    data["objects"].push_back(object("car", 0.9));
    block.process(data);
    const std::vector<double> got = doubles(data["objects"][0]["views"]["top"]);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-9);
    EXPECT_FALSE(data["objects"][1].contains("views"));
    EXPECT_FALSE(data["objects"][2].contains("views"));
  }

  // Fewer than four calibration points are refused at construction. Five view points against four
  // camera points, and four camera points on one line, each give their own code.
  EXPECT_EQ(messageOf([&] { ObjectViewTransform b(config({{0, 0}, {1, 0}, {1, 1}}, {{0, 0}, {1, 0}, {1, 1}}, "")); }),
            "Assertion failed (calibration points count shouldn't be less 4), error code: 0x61cc6341.");
  EXPECT_EQ(codeOf([&] { ObjectViewTransform b(config(square, {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {2, 2}}, "")); }),
            0x13f82c5du);
  EXPECT_EQ(codeOf([&] { ObjectViewTransform b(config({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, square, "")); }),
            0x2c7e91a1u);

  // An unknown method is accepted at construction and refused only at process.
  ObjectViewTransform unknown(config(square, square, "xyz"));
  Context data;
  data["objects"].push_back(object("person", 0.9));
  EXPECT_EQ(messageOf([&] { unknown.process(data); }), "Error 'unknown method: xyz', error code: 0x08ba3362.");

  ObjectViewTransform bottom(config(square, square, "bottom"));
  Context shortBox;
  shortBox["objects"].push_back(object("person", 0.9));
  // A bbox with one value fails under "bottom" and under "no", with different codes.
  shortBox["objects"][0]["bbox"] = std::vector<Context>();
  shortBox["objects"][0]["bbox"].push_back(1.0);
  EXPECT_EQ(codeOf([&] { bottom.process(shortBox); }), 0x2c7e91a0u);
  ObjectViewTransform odd(config(square, square, "no"));
  EXPECT_EQ(codeOf([&] { odd.process(shortBox); }), 0x3a74eb6du);
}
