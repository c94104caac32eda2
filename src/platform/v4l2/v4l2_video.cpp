/*
 * Finds the numbered video nodes in /dev, asks each for its capabilities and reports those that
 * capture video. Nodes that cannot be opened or queried are left out.
 */
#include "platform/v4l2/v4l2_video.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "bridge/text_repair.h"

namespace orvell {

nlohmann::json V4l2Video::list() {
    std::vector<int> numbers;
    if (DIR* dir = ::opendir("/dev")) {
        while (dirent* e = ::readdir(dir)) {
            if (std::strncmp(e->d_name, "video", 5) != 0) continue;
            char* end = nullptr;
            long n = std::strtol(e->d_name + 5, &end, 10);
            // The rest of the name must be a number: "video" alone or "video0x" is passed over.
            if (end && *end == '\0' && end != e->d_name + 5) numbers.push_back(static_cast<int>(n));
        }
        ::closedir(dir);
    }
    // readdir gives no useful order; sorting numbers puts video2 before video10.
    std::sort(numbers.begin(), numbers.end());
    nlohmann::json cameras = nlohmann::json::array();
    for (int n : numbers) {
        std::string path = "/dev/video" + std::to_string(n);
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        bool ok = ::ioctl(fd, VIDIOC_QUERYCAP, &cap) == 0;
        ::close(fd);
        if (!ok) continue;
        // capabilities describes the whole device and device_caps this node alone, so the node's
        // own set is preferred where the driver fills it in.
        std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (!(caps & V4L2_CAP_VIDEO_CAPTURE)) continue;  // metadata and output nodes are not cameras
        // strnlen stops at the field's size in case no terminator is there.
        std::string bus(reinterpret_cast<const char*>(cap.bus_info), strnlen(reinterpret_cast<const char*>(cap.bus_info), sizeof cap.bus_info));
        std::string card(reinterpret_cast<const char*>(cap.card), strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
        // The kernel cuts the card name at 32 bytes, possibly inside a character.
        cameras.push_back({{"uid", repairUtf8(bus.empty() ? path : bus + ":" + path)}, {"name", repairUtf8(card)}});
    }
    return cameras;
}

}  // namespace orvell
