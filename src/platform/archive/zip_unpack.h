#pragma once
// Unpacks an update archive with libarchive, refusing anything that could land outside the target folder.
#include <string>

#include "update/updater.h"

namespace orvell {

// Entry paths must be relative without "..", links must stay inside the folder (by their own path and
// through other links), only files, folders and symbolic links are written, nothing is overwritten and
// nothing is written through a link. Modes are kept without set-id bits. The first refused entry stops the
// whole unpacking (Refused); NotStarted when the folder or the reader cannot be set up.
UnpackStatus unpackZip(const std::string& zip, const std::string& folder);

// Whether a link at `entryPath` (relative to the folder) pointing to `target` stays inside the folder.
// Only leading ".." are accepted, so that no ".." can climb out of a directory reached through a link.
bool linkStaysInside(const std::string& entryPath, const std::string& target);
// A relative path without ".." components.
bool safeEntryPath(const std::string& path);

}  // namespace orvell
