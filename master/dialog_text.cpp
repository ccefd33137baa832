#include "master/dialog_text.h"

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

#include "common/atomic_file.h"
#include "common/board_type.h"
#include "common/msghead.h"
#include "common/scoped_lock.h"
#include "master/board_files.h"
#include "master/dialog.h"
#include "master/edid.h"
#include "master/identity.h"
#include "master/lifecycle.h"
#include "master/settings.h"
#include "master/update_qelu.h"
#include "platform/sys/system_action.h"

namespace {

constexpr int kNameMax = 256;          // 255 characters
constexpr int kContentMax = 262144;    // 262143 characters

// The text of a request: from behind the header to its end or an earlier NUL.
std::string request_text(const DialogRequest* rq) {
  const char* p = reinterpret_cast<const char*>(rq->msg) + sizeof(msghead);
  // The caller must have checked that the request holds at least the header, because a shorter
  // length would wrap around here. A 14-byte request with "setformat:" behind its 4-byte header
  // gives 10.
  std::size_t n = static_cast<std::size_t>(rq->len) - sizeof(msghead);
  // The client need not send a NUL: strnlen stops at the end of the request.
  return std::string(p, strnlen(p, n));
}

// A text shorter than the keyword compares as different, so short or empty requests need no length
// check of their own.
bool starts(const std::string& text, const char* keyword) {
  return text.compare(0, strlen(keyword), keyword) == 0;
}

// Takes the settings lock itself; text_cmd and answer_edid call it without holding that lock.
void set_edidlock(DialogRequest* rq, int v) {
  ScopedLock lock(&g_settings_lock);
  g_edidlock = v;
  rq->save = rq->live = true;
}

// Stops the encoder (waiting at most 5 s for its end), marks the storage
// for formatting and reboots.
void set_format() {
  // The mark comes first: if it cannot be stored, the command ends here with the encoder still
  // running and no reboot. The 11 is the length of the text without its NUL.
  if (board_file_store(FORMAT_CONF_FILE, "format file", 11, 0644) != 0) return;
  if (global_flag_e.load() == 0) {
    // Only a positive pid may reach kill, which would take 0 as the whole process group and -1 as
    // nearly every process.
    pid_t pid = slave_pid.load();
    if (pid > 0) kill(pid, SIGINT);
  }
  // Looks at the flag once a second and goes on to the reboot whether or not the encoder ended. An
  // encoder that ends after 2.5 s is noticed at about 3 s.
  for (int i = 0; i < 5 && global_flag_e.load() != 1; i++) {
    printf("main:format cmd: waiting ........global_flag_e = %d\n", global_flag_e.load());
    fflush(stdout);
    sleep(1);
  }
  qel_system("reboot -f");
}

void set_config_file(DialogRequest* rq, const char* params) {
  char name[kNameMax];
  // The longest name fits: 21 characters of directory, 255 of name and the NUL make 277 of these
  // 278 bytes.
  char path[sizeof(TEXT_CONFIG_DIR) + kNameMax];
  // The path is built only when a name was found, and a refused name is reported just like an
  // absent one.
  if (!__get_param(params, "filename=", name, sizeof name) || text_config_path(name, path, sizeof path) != 0) {
    printf("configfile() get filename failed \n");
  } else {
    // On the heap, which keeps 256 KiB off the thread's stack.
    std::unique_ptr<char[]> content(new char[kContentMax]);
    if (__get_param(params, "filecontent=", content.get(), kContentMax)) {
      // Held over both the store and the reload, so no other holder of the lock gets in between
      // the new file and the settings taken from it.
      ScopedLock lock(&g_settings_lock);
      int r = board_file_store(path, content.get(), strlen(content.get()), 0644);
      printf("file[%s] open handle=%x \n", name, r == -1 ? 0u : 1u);
      // The settings file takes effect: what it holds becomes the settings
      // that the save after this request writes back.
      if (r == 0 && strcmp(path, MASTER_CFG_SYSTEM2) == 0) {
        // Loaded into a local record first, so that a file that does not load leaves the current
        // settings as they are.
        settings_record rec;
        if (load_params2(&rec, MASTER_CFG_SYSTEM2) >= 0) {
          settings_to_globals(&rec);
          // Must follow settings_to_globals, which would otherwise overwrite what the board type
          // imposes.
          settings_board_overrides(get_boardtype(), 0);
        } else {
          printf("<w>master: received %s is not a settings file, the settings stay\n", name);
        }
      }
    }
  }
  // Reached on every path, also after a refused name or absent content.
  rq->save = true;
  printf(" set config file then restart it .... \n");
  fflush(stdout);
}

// An unknown keyword is ignored. The order of the tests does not matter: "unlockedid:" cannot
// match "lockedid:", since the comparison starts at the first character.
void text_cmd(DialogRequest* rq) {
  std::string text = request_text(rq);
  if (starts(text, "setunique:")) {
    _set_uniquedata(text.c_str() + strlen("setunique:"));
  } else if (starts(text, "setformat:")) {
    set_format();
  } else if (starts(text, "setconfigfile:")) {
    set_config_file(rq, text.c_str() + strlen("setconfigfile:"));
  } else if (starts(text, "lockedid:")) {
    printf("[master]: lock edid\n");
    set_edidlock(rq, 1);
  } else if (starts(text, "unlockedid:")) {
    printf("[master]: unlock edid\n");
    set_edidlock(rq, 0);
  }
  fflush(stdout);
}

// Each byte takes five characters, 15 becoming "0x0f;", so a 256-byte EDID adds 1280 and stays
// well inside the answer area.
void append_bytes_hex(std::string* a, const std::uint8_t* b, std::size_t n) {
  char x[8];
  for (std::size_t i = 0; i < n; i++) {
    snprintf(x, sizeof x, "0x%02x;", b[i]);
    *a += x;
  }
}

// The text without its lines that name a password (in any case of letters):
// the c1 login file is handed out with its user name but never its password.
std::string without_password_lines(const std::string& text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string::npos ? text.size() : nl + 1;
    std::string line = text.substr(at, end - at), lower = line;
    for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (lower.find("password") == std::string::npos) out += line;
    at = end;
  }
  return out;
}

void answer_config_file(std::string* a, const char* params) {
  *a = "sendconfigfile:";
  char name[kNameMax];
  char path[sizeof(TEXT_CONFIG_DIR) + kNameMax];
  if (!__get_param(params, "filename=", name, sizeof name) || text_config_path(name, path, sizeof path) != 0) {
    printf("configfile() get filename failed \n");
    return;
  }
  // Room for the content: the answer area less the two words and the NUL.
  const std::size_t room = TEXT_ANSWER_SIZE - strlen("sendconfigfile:filecontent=") - 1;
  std::string buf(room + 1, '\0');
  ssize_t n = board_file_read(path, &buf[0], buf.size());
  printf("file[%s] open handle=%x \n", name, n < 0 ? 0u : 1u);
  // A file that does not fit is not cut: it is answered without content.
  if (n <= 0 || static_cast<std::size_t>(n) > room) {
    if (n > 0) printf("<w>master: %s does not fit the answer, sent without content\n", name);
    return;
  }
  buf.resize(static_cast<std::size_t>(n));
  if (strcmp(path, TEXT_C1_LOGIN_FILE) == 0) buf = without_password_lines(buf);
  if (buf.empty()) return;
  *a += "filecontent=";
  *a += buf;
}

// The EDID queries; false when the request ends without an answer.
bool answer_edid(std::string* a, const std::string& text, DialogRequest* rq) {
  int bt = get_boardtype();
  std::uint8_t e[EDID_SIZE] = {};
  if (starts(text, "clearedid:")) {
    printf("[master]: clear edid\n");
    printf("[master]: g_board_v2 = %d\n", g_board_v2);
    if (!g_board_v2) return false;
    // Stays 3 when the clear fails; the codes 1 and 2 come from setperiphedid, for a failed read
    // and a failed write.
    int code = 3;
    if (setEdid(bt, 0, edid_null, nullptr, 0) == 0) {
      printf("[master]: clear edid info success.\n");
      set_edidlock(rq, 1);
      code = 0;
    } else {
      printf("[master]: clear edid info failed.\n");
    }
    *a = "sendediderror:" + std::to_string(code) + ";";
  } else if (starts(text, "setperiphedid:")) {
    printf("[master]: set peripheral edid\n");
    printf("[master]: g_board_v2 = %d\n", g_board_v2);
    if (!g_board_v2) return false;
    int code;
    // The monitor is read completely before the board's EEPROM is touched, so an absent monitor
    // leaves the stored EDID unchanged.
    if (getEdidFromPeriph(bt, e, 1) != 0) {
      printf("[master]: get edid info from peripheral failed.\n");
      code = 1;
    } else {
      printf("[master]: get edid info from peripheral success.\n");
      if (setEdid(bt, 0, e, nullptr, 0) != 0) {
        printf("[master]: set edid info failed.\n");
        code = 2;
      } else {
        printf("[master]: set edid info success.\n");
        set_edidlock(rq, 1);
        code = 0;
      }
    }
    *a = "sendediderror:" + std::to_string(code) + ";";
  } else if (starts(text, "getedidinfo")) {
    printf("[master]: get edid info\n");
    printf("[master]: g_board_v2 = %d\n", g_board_v2);
    if (!g_board_v2) return false;
    int r = getEdid(bt, e, 1);
    // With -6 all 256 bytes were read and only the EDID header is wrong. The image is sent all the
    // same, so a client can see what a cleared EEPROM holds.
    if (r != 0 && r != -6) {
      printf("[master]: get edid info from board eeprom failed.\n");
      return false;
    }
    printf("[master]: get edid info from board eeprom success.\n");
    *a = "sendedidinfo";
    append_bytes_hex(a, e, sizeof e);
  } else if (starts(text, "getperiphedidinfo")) {
    printf("[master]: get periph edid info\n");
    printf("[master]: g_board_v2 = %d\n", g_board_v2);
    if (!g_board_v2) return false;
    if (getEdidFromPeriph(bt, e, 1) != 0) {
      printf("[master]: get edid info from peripheral failed.\n");
      return false;
    }
    printf("[master]: get edid info from peripheral success.\n");
    *a = "sendperiphedidinfo";
    append_bytes_hex(a, e, sizeof e);
  }
  // An unknown keyword also ends here, with the answer still empty, and text_query then sends the
  // bare header.
  return true;
}

void text_query(DialogRequest* rq) {
  std::string text = request_text(rq);
  std::string answer;
  bool answered = true;
  if (starts(text, "getunique:")) {
    const char* params = text.c_str() + strlen("getunique:");
    answer = "sendunique:";
    // The two parts are independent and the serial number comes first whatever the order asked
    // for. With neither word the answer is just "sendunique:".
    if (strstr(params, "SN=")) answer += "SN=" + std::to_string(g_boardSN) + ";";
    if (strstr(params, "ID=")) answer += std::string("ID=") + g_boardID_str + ";";
  } else if (starts(text, "getconfigfile:")) {
    answer_config_file(&answer, text.c_str() + strlen("getconfigfile:"));
  } else if (starts(text, "getedidlock")) {
    int lock;
    {
      // The value is copied in a scope of its own, so the lock is free again before the printing
      // and the send.
      ScopedLock l(&g_settings_lock);
      lock = g_edidlock;
    }
    answer = "sendedidlock:" + std::to_string(lock) + ";";
    printf("[master]: g_edidlock = %d\n", lock);
    printf("[master]: g_board_v2 = %d\n", g_board_v2);
  } else {
    answered = answer_edid(&answer, text, rq);
  }
  fflush(stdout);
  // A board without the identity EEPROM answers no query.
  if (!answered || !g_board_v2) return;
  // The answer and its NUL; an empty answer is the bare header.
  std::size_t len = answer.empty() ? 0 : answer.size() + 1;
  // An answer of 8567 characters and its NUL just fits; a longer one is replaced by the bare
  // header instead of being cut.
  if (len > TEXT_ANSWER_SIZE) len = 0;
  dialog_reply(rq->fd, QEL_RQ_TEXTQUERY, answer.c_str(), len);
}

const DialogEntry kRows[] = {
    {QEL_RQ_TEXTCMD, "QEL_RQ_TEXTCMD", 4, text_cmd, nullptr},
    {QEL_RQ_TEXTQUERY, "QEL_RQ_TEXTQUERY", 4, text_query, nullptr},
};

}  // namespace

const DialogRows dialog_text_rows = {kRows, sizeof kRows / sizeof kRows[0]};

int text_config_path(const char* name, char* out, std::size_t cap) {
  if (!name) return -1;
  const char* bare = name;
  if (strncmp(name, TEXT_CONFIG_DIR, strlen(TEXT_CONFIG_DIR)) == 0) bare = name + strlen(TEXT_CONFIG_DIR);
  if (!*bare || strchr(bare, '/') || strcmp(bare, ".") == 0 || strcmp(bare, "..") == 0) return -1;
  // Not configuration files: the temporaries of saves (which the start-up
  // removes, so no file may be named like them) and the update key's former
  // place (a secret that must be neither read nor replaced from outside).
  if (atomic_file_is_temp(bare)) return -1;
  int n = snprintf(out, cap, "%s%s", TEXT_CONFIG_DIR, bare);
  if (n <= 0 || static_cast<std::size_t>(n) >= cap) return -1;
  return strcmp(out, QELU_KEY_FILE_OLD) == 0 ? -1 : 0;
}
