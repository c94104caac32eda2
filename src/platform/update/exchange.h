#pragma once
// The swap's atomic step: two paths change places in one rename (renameat2 with RENAME_EXCHANGE), so that
// at every moment, also after a power loss, the installed path holds a whole bundle, the old or the new.

namespace orvell {

// The program's exchange mode (ORVELL_EXCHANGE set): argv[1] and argv[2] change places, then the folder
// holding them is flushed to disk. Exit status 0 on success; else the reason on standard error.
int exchangeMain(int argc, char** argv);

}  // namespace orvell
