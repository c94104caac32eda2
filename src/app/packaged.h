#pragma once
// Whether the running bundle was installed by the system's package manager.
#include <optional>
#include <string>

namespace orvell {

// True when the bundle's Info.json (absent when unreadable) carries "OrvellPackaged": true. A package
// build writes that entry. Such a bundle belongs to the package manager: the program must not replace it
// in place, even when it could write to its folder (when run as root), or the package manager's record
// of the installed files would no longer match the disk. The package manager updates it.
bool packagedBundle(const std::optional<std::string>& infoJson);

// The install location check of an update: the folder holding the bundle can take the new copy.
// A packaged bundle answers no, whatever the file permissions say.
bool installLocationUsable(const std::optional<std::string>& infoJson, bool folderWritable);

}  // namespace orvell
