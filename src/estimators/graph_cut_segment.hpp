#pragma once
// Pixel labelling from sparse cues by minimum cuts on the 4-connected pixel
// grid. For each label j + 1 (j = 0..8) in turn, the pixels of the cue map
// holding j + 1 are sink seeds and those holding any other non-zero value
// source seeds (in run j = 1 a non-empty `fprob` adds sink seeds of its
// strength where no cue is set); the link from a pixel P to a neighbour Q
// carries floor(1024 / (sum over channels of max(0, P - Q)^2 + 1)). After the
// maximum flow, every pixel that can still reach the sink gets j in `resmap`,
// which is never cleared.
#include <opencv2/core.hpp>

namespace nyx {
namespace faceattributes {

// image CV_8UC3 (0x13de711a), cuemap CV_8UC1 (0x13de711b), resmap CV_8UC1
// (0x13de711c), fprob CV_8UC1 when not empty (0x13de711d); cuemap, resmap and
// a non-empty fprob of the image's size (0x13de711e, 0x13de711f, 0x13de7120).
void graphCutSegment(const cv::Mat& image, const cv::Mat& cuemap, cv::Mat& resmap, const cv::Mat& fprob);

}  // namespace faceattributes
}  // namespace nyx
