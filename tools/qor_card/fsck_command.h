// qor-card fsck IMAGE: dosfstools' fsck.fat -n on the card's FAT volume, which
// fsck.fat cannot find behind a partition table by itself.
#pragma once

#include <string>
#include <vector>

// Runs the command on args (IMAGE) under a shared lock on the image, waiting up
// to lock_wait_seconds: prints fsck.fat's report with IMAGE named in it, or a
// "qor-card: ..." line naming what failed; returns the exit status, fsck.fat's
// own when it ran (0: clean).
int fsck_command(const std::vector<std::string>& args, double lock_wait_seconds);
