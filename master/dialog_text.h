// The control requests that carry a text: QEL_RQ_TEXTCMD (a command, no
// reply) and QEL_RQ_TEXTQUERY (a query answered with one text). They serve
// the identity EEPROM, the input's EDID EEPROM and its lock, the transfer of
// configuration files and the storage-format request. Their rows are
// dialog_text_rows (dialog.h).
#pragma once
#include <cstddef>

#define TEXT_CONFIG_DIR "/mnt/apps/configFile/"
#define FORMAT_CONF_FILE "/mnt/apps/configFile/format.conf"
// The c1 server's login file (libsrc/c1_proto.h): "getconfigfile:" answers
// it without its password lines; "setconfigfile:" may replace it whole.
#define TEXT_C1_LOGIN_FILE "/mnt/apps/configFile/c1login.cfg"
// The answer area of a query (its text and the terminating NUL).
#define TEXT_ANSWER_SIZE 8568

// The board path of a configuration file named by a client: a bare file
// name, or TEXT_CONFIG_DIR followed by one (a bare name has no '/' and is
// neither "." nor ".."). 0 with the path in out, or -1 for any other name
// and for the names that are no configuration file: a save's temporary
// (ATOMIC_FILE_TEMP_PREFIX) and the update key's former file.
int text_config_path(const char* name, char* out, std::size_t cap);
