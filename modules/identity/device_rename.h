// Device rename (message 2002): moves "Deviceld.txt" into the backup directory "deviceback"
// under "Deviceld.txt.<date>", writes the new identifier in its place and reboots with
// "sudo reboot". The backups are what the identifier lookup falls back on at a later start.
// The new identity file is written whole and synced into a temporary file before the old one
// is moved, so that between the move and the rename into place no slow step runs: a kill
// leaves the old identity file, or the new one, or (in that one short window) none and the
// old one as the newest backup, which the next start takes. A new identity file that cannot
// be written (a full card) means no reboot and the reason in the log and on standard error;
// the backup stays (backups are only ever added), so the next start takes the identifier from
// it. Also the small file utilities the move uses. Called on the message thread (2002);
// nothing else touches these files while the process runs.
#pragma once

int device_changename_back(const char* date, const char* id);
int write_device_id(const char* path, const char* text);
int rename_and_move_file(const char* source, const char* name, const char* directory);
int copy_file(const char* source, const char* destination);
int create_directory_if_not_exists(const char* path);
bool file_exists(const char* path);
bool remove_file(const char* path);
