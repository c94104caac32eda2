#pragma once
// Cameras: the V4L2 video-capture devices, in the order of their device numbers.
#include "bridge/ports.h"

namespace orvell {

class V4l2Video final : public VideoDevices {
public:
    nlohmann::json list() override;
};

}  // namespace orvell
