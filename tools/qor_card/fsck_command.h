// qor-card fsck IMAGE: dosfstools' fsck.fat -n on the card's FAT volume, which
// fsck.fat cannot find behind a partition table by itself.
#pragma once

#include <string>

// Runs the command on image under a shared lock on it, waiting up to
// lock_wait_seconds: prints fsck.fat's report with the image named in it, or a
// "qor-card: ..." line naming what failed; returns the exit status, fsck.fat's
// own when it ran (0: clean). fsck.fat is stopped after timeout_seconds.
int fsck_command(const std::string& image, double timeout_seconds, double lock_wait_seconds);
