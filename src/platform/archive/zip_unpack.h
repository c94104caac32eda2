#pragma once
// Unpacks an update archive with libarchive, refusing anything that could land outside the bundle folder.
#include <string>

#include "update/update_ports.h"

namespace orvell {

// Two passes over the archive. The first reads every entry's header and judges the whole list
// (judgeArchive: paths, links resolved inside the bundle, hard links and special files, the caps, and the
// free space of the disks of `folder` and of `installFolder`, when given). The second writes: only files,
// folders and symbolic links, nothing overwritten and nothing written through a link, modes kept without
// set-id bits, and the sizes counted again as the bytes come (a header may lie). The first refusal stops the
// whole unpacking (Refused, or NoSpace for the disk) and says why once on standard error; NotStarted when
// the folder or the reader cannot be set up.
UnpackStatus unpackZip(const std::string& zip, const std::string& folder, const std::string& installFolder = {});

// The free bytes for an unprivileged writer on the disk holding `path`; -1 when it cannot be read.
std::int64_t freeBytesAt(const std::string& path);

}  // namespace orvell
