#pragma once
// Key providers of the block kinds: each gives the RC4 key of its model file
// for a model version (length 128 and a key block), length 0 for a plain file,
// or leaves both untouched when it has no key for that version.
#include <cstdint>

namespace nyx {
namespace inference {

using ModelKeyProvider = void (*)(std::int32_t& key_len, const unsigned char*& key_data, std::int32_t model_version);

namespace key_providers {

// fixed
void bodyDetection(std::int32_t&, const unsigned char*&, std::int32_t);
void objectDetectionYoloxl(std::int32_t&, const unsigned char*&, std::int32_t);
void headDetection(std::int32_t&, const unsigned char*&, std::int32_t);
void handDetection(std::int32_t&, const unsigned char*&, std::int32_t);
void meshFitter(std::int32_t&, const unsigned char*&, std::int32_t);
void fdaFitter(std::int32_t&, const unsigned char*&, std::int32_t);
void blfDetection(std::int32_t&, const unsigned char*&, std::int32_t);
void uldDetection(std::int32_t&, const unsigned char*&, std::int32_t);
void yoloxDetection(std::int32_t&, const unsigned char*&, std::int32_t);
void hpeResnet(std::int32_t&, const unsigned char*&, std::int32_t);
void gestureEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void emotionsEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void glassesEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void eyeOpenessEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void totalQualityFaceEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void bodyReidentification(std::int32_t&, const unsigned char*&, std::int32_t);
void livenessBase(std::int32_t&, const unsigned char*&, std::int32_t);
void livenessCB1(std::int32_t&, const unsigned char*&, std::int32_t);
void livenessCB2(std::int32_t&, const unsigned char*&, std::int32_t);
void livenessPad(std::int32_t&, const unsigned char*&, std::int32_t);
// by version
void faceDetection(std::int32_t&, const unsigned char*&, std::int32_t);
void ageEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void genderEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void maskEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void fitter(std::int32_t&, const unsigned char*&, std::int32_t);
void padEstimation(std::int32_t&, const unsigned char*&, std::int32_t);
void livenessEnsemble(std::int32_t&, const unsigned char*&, std::int32_t);
// indexed (version 0 is the first block); a version past the table is refused
void backBone(std::int32_t&, const unsigned char*&, std::int32_t);
void headBone(std::int32_t&, const unsigned char*&, std::int32_t);
// plain
void faceIdentification(std::int32_t&, const unsigned char*&, std::int32_t);

}  // namespace key_providers
}  // namespace inference
}  // namespace nyx
