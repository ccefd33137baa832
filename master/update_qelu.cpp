#include "master/update_qelu.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/atomic_file.h"
#include "common/qel_path.h"
#include "common/unique_fd.h"
#include "master/mtd_debug.h"
#include "master/mv_user.h"
#include "platform/sys/sys_dev.h"

namespace {
const uint8_t kQelCon[4] = {'q', 'e', 'l', 0xE7};

// Builds the value byte by byte, so p needs no alignment and the host's byte order does not
// matter. The bytes 10 01 00 00 in hex give 0x110, which is 272.
int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}
int16_t le16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

// The limit holds for one wait in poll, not for a whole transfer: a sender that keeps delivering
// bytes can take longer in total. Text that is not a number, zero, negative values and an hour or
// more fall back to 10 seconds.
int read_timeout_ms() {
  const char* v = getenv("QEL_UPDATE_READ_TIMEOUT_MS");
  long ms = v ? strtol(v, nullptr, 10) : 0;
  return ms > 0 && ms < 3600000 ? static_cast<int>(ms) : 10000;
}

// The sum is made in 64 bits, so it cannot wrap for a 32-bit v near the top. For example, 5000
// aligned to 2048 is 7047 / 2048 = 3 units, or 6144.
uint32_t align_up(uint64_t v, uint32_t to) { return static_cast<uint32_t>((v + to - 1) / to * to); }

// Where the MAC sits: the last 32 bytes of the header (old and new form).
size_t mac_offset(int header_size) { return static_cast<size_t>(header_size - QELU_MAC_SIZE); }

// The MAC field lies inside the data it covers, so it is zeroed in a copy before hashing. Signing
// and checking then see the same bytes whatever the field holds. The caller must make sure that
// length is at least header_size, or the memset would run past the copy.
bool compute_mac(const uint8_t* package, size_t length, int header_size, const std::string& key, uint8_t* mac) {
  std::vector<uint8_t> copy(package, package + length);
  memset(copy.data() + mac_offset(header_size), 0, QELU_MAC_SIZE);
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), copy.data(), copy.size(), mac, &len) &&
         len == QELU_MAC_SIZE;
}

bool read_key_file(const char* board_path, std::string* key) {
  UniqueFd fd(open(qel_path(board_path).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  char buf[256];
  ssize_t n = read(fd.get(), buf, sizeof buf);
  if (n <= 0) return false;
  key->assign(buf, static_cast<size_t>(n));
  while (!key->empty() && (key->back() == '\n' || key->back() == '\r')) key->pop_back();
  return !key->empty();
}

// The key in its own directory; a board set up before it moved there keeps
// its key in the configuration directory, which is read only while the new
// place holds none (the control port's file commands reach neither).
bool load_update_key(std::string* key) {
  return read_key_file(QELU_KEY_FILE, key) || read_key_file(QELU_KEY_FILE_OLD, key);
}

// A target path must name a file below /mnt/ by plain components: no "." or
// "..", no empty component, and it must end inside its 256-byte field.
bool target_path_ok(const char* name, size_t field) {
  size_t len = strnlen(name, field);
  // strnlen returns the full field size when there is no terminator, so this test has to come
  // before the string functions below. The trailing slash is refused here because the loop would
  // end right after it without seeing an empty component.
  if (len == field || len <= 5 || strncmp(name, "/mnt/", 5) != 0 || name[len - 1] == '/') return false;
  const char* p = name + 5;
  while (*p) {
    const char* end = strchr(p, '/');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    // "/mnt/apps/../x" stops at its second component and "/mnt/a//b" at the empty one. A name such
    // as "..x" is allowed, as only the exact forms are refused.
    if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
    p += n + (end ? 1 : 0);
  }
  return true;
}

// Creates every directory level of the target path below /mnt/.
int make_target_dirs(const char* name) {
  std::string path = "/mnt/";
  // The path grows one character at a time, and at each slash it names one directory level.
  // "/mnt/apps/bin/x" checks /mnt/apps/ and then /mnt/apps/bin/; the last part has no slash after
  // it and is left for the caller.
  for (const char* p = name + 5; *p; ++p) {
    path += *p;
    if (*p != '/') continue;
    std::string dir = qel_path(path);
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    printf("[update]: create new directory %s \n", path.c_str());
    // EEXIST is no failure: something else may have created the directory between the stat and
    // this call.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      printf("[update]: create directory failed\n");
      return -1;
    }
  }
  return 0;
}

// Writes data into a new, exclusively created file "<dir>/<base>.XXXXXX"
// (never through a link planted at the name); the file's path goes to *path.
int write_temp(const std::string& dir_base, const uint8_t* data, int len, std::string* path) {
  std::string tmpl = dir_base + ".XXXXXX";
  // mkostemp replaces the X characters in place, so tmpl holds the real name only after this call.
  UniqueFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) {
    printf("[signalFileUpdate]: fopen %s file failed.\n", dir_base.c_str());
    return -7;
  }
  *path = tmpl;
  for (int done = 0; done < len;) {
    ssize_t w = write(fd.get(), data + done, static_cast<size_t>(len - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      printf("[signalFileUpdate]: fwrite %d bytes to %s failed.\n", len, dir_base.c_str());
      return -8;
    }
    done += static_cast<int>(w);
  }
  // Forces the data out before success is reported, so a late write error shows up here and not
  // after the file has been put in place.
  if (fsync(fd.get()) != 0) {
    printf("[signalFileUpdate]: fwrite %d bytes to %s failed.\n", len, dir_base.c_str());
    return -8;
  }
  printf("[signalFileUpdate]: fwrite %d bytes to %s success.\n", len, dir_base.c_str());
  return 0;
}

// The flash-write record in decoded form. blockNum selects /dev/mtd<blockNum>, offsetAddr is the
// start within that device, and a nonzero jumpMtdBlock allows going on to the next one. size is
// only printed.
struct FlashWrite {
  int32_t size;
  int16_t blockNum;
  int16_t jumpMtdBlock;
  uint32_t offsetAddr;
  int32_t writeSize;
};

// Writes the image file into MTD flash as the flash-write record says; an
// image that does not fit into one device goes on at the start of the next
// one when jumping is allowed. 0, or the error 1..6 (6: a failed erase).
int write_flash(const FlashWrite& fw, const std::string& file, int32_t prgfilelen) {
  uint32_t total = align_up(static_cast<uint32_t>(fw.writeSize), SUBPAGE_SIZE);
  printf("[signalFileUpdate]: offset flash totallen = 0x%x\n", total);
  printf("[signalFileUpdate]: offset flash writelen = 0x%x\n", total);
  printf("[signalFileUpdate]: offset flash eraselen = 0x%x\n", align_up(static_cast<uint32_t>(fw.writeSize), ERASE_SIZE));
  uint32_t file_limit = align_up(static_cast<uint32_t>(prgfilelen), SUBPAGE_SIZE);
  // The length to write comes from the record and the length of the file from its head, so the
  // first is capped by the second. Both are rounded up to SUBPAGE_SIZE, so the last part may go
  // beyond the real end of the file by less than one subpage.
  if (total > file_limit) {
    printf("[signalFileUpdate]: writelen[%d] > SystemUtils_align(updateSet.prgfilelen,SUBPAGE_SIZE)[%d]\n",
           static_cast<int>(total), static_cast<int>(file_limit));
    total = file_limit;
  }
  int block = fw.blockNum;
  uint32_t offset = fw.offsetAddr;
  uint32_t file_offset = 0;
  // Each pass handles one device. total is what is left to write, offset the place in the current
  // device and file_offset the place in the image.
  while (total > 0) {
    std::string dev = "/dev/mtd" + std::to_string(block);
    printf("[signalFileUpdate]: open mtd device %s\n", dev.c_str());
    int fd = sys_open(dev.c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd < 0) return 1;
    mtd_info_user mtd{};
    int err = 0;
    if (getmeminfo(fd, &mtd) < 0) {
      err = 2;
    } else {
      showinfo(fd);
      // Erasing works on whole blocks, so a start inside a block would also wipe the data in front
      // of it.
      if (offset % ERASE_SIZE) {
        printf("[signalFileUpdate]: flashWrite.offsetAddr[0x%x] is not a multiple of ERASE_SIZE[0x%x]\n", offset,
               ERASE_SIZE);
        err = 3;
      } else if (offset >= mtd.size) {
        printf("[signalFileUpdate]: flashWrite.offsetAddr[0x%x] >= mtd.size[0x%x]\n", offset, mtd.size);
        // With jumping allowed, an offset beyond this device is carried into the next one. An
        // offset of 0x30000 on a device of 0x20000 bytes becomes 0x10000 on the following device,
        // and nothing is written here.
        offset -= mtd.size;
        if (!fw.jumpMtdBlock) err = 4;
      } else {
        uint32_t len = total;
        if (len > mtd.size - offset) {
          printf("[signalFileUpdate]: write totallen[%d] > mtd.size-pFlashWrite->offsetAddr[%d]\n",
                 static_cast<int>(len), static_cast<int>(mtd.size - offset));
          len = mtd.size - offset;
        }
        // Flash has to be erased before it is written. The erase covers whole blocks, so data
        // after the image in its last block is lost as well.
        if (erase_flash(fd, offset, align_up(len, ERASE_SIZE)) != 0)
          err = 6;
        else if (file_to_flash(fd, offset, len, file.c_str(), file_offset) != 0)
          err = 5;
        total -= len;
        file_offset += len;
        offset = 0;  // the rest continues at the start of the next device
        if (total > 0 && !fw.jumpMtdBlock) total = 0;
      }
    }
    // Closed before err is looked at, so the error paths do not leak the descriptor.
    sys_close(fd);
    if (err) return err;
    ++block;
  }
  return 0;
}

// Takes an old (16-file) header over into the new form.
void take_header(const uint8_t* raw, bool old, qelu_header* h) {
  memset(h, 0, sizeof *h);
  h->size = le32(raw);
  memcpy(h->name, raw + 4, 32);
  h->name[31] = 0;
  h->boardtype = le32(raw + 36);
  h->count = le32(raw + 40);
  int files = old ? QELU_OLD_MAX_FILES : QELU_MAX_FILES;
  for (int i = 0; i < files; ++i) {
    h->offsets[i] = static_cast<uint32_t>(le32(raw + 44 + 4 * i));
    h->lengths[i] = le32(raw + 44 + 4 * files + 4 * i);
  }
}
}  // namespace

// Returns the number of bytes read, which is less than count after a timeout, an error or the end
// of the stream. Callers must compare it with count; errno then tells the cause.
int read_data_loop(int fd, void* buf, int count) {
  auto* p = static_cast<uint8_t*>(buf);
  int got = 0;
  int timeout = read_timeout_ms();
  while (got < count) {
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    // Set before the EINTR test further down, so that a stale EINTR in errno cannot turn a timeout
    // into another round.
    if (r == 0) errno = ETIMEDOUT;
    ssize_t n = r > 0 ? read(fd, p + got, static_cast<size_t>(count - got)) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // read leaves errno alone at the end of the stream; EPIPE gives the message and the callers
      // a definite cause.
      if (n == 0) errno = EPIPE;
      fprintf(stderr, "[serialCfg]: Read error %s\n", strerror(errno));
      break;
    }
    got += static_cast<int>(n);
  }
  return got;
}

int signalFileUpdate(const uint8_t* rec, int len) {
  if (len <= 0) return -1;
  if (len < QELU_RECORD_HEAD) {
    printf("[signalFileUpdate]: filelen error; filelen/Qel_con/SetProgram=%d/%d/%d.\n", len, 4, 272);
    return -2;
  }
  if (memcmp(rec, kQelCon, 4) != 0) {
    printf("[signalFileUpdate]: head error.\n");
    return -3;
  }
  int32_t prgfilelen = le32(rec + 8);
  int32_t type = le32(rec + 16);
  int extra = type == QELU_FILE_FLASH ? QELU_FLASH_RECORD : 0;
  if (prgfilelen < 0 || int64_t{prgfilelen} + QELU_RECORD_HEAD + extra != len) {
    printf("[signalFileUpdate]: prgfilelen error; prgfilelen/Qel_con/SetProgram/extralen/filelen=%d/%d/%d/%d.\n",
           prgfilelen, 4, 272, extra);
    return -4;
  }
  const char* name = reinterpret_cast<const char*>(rec + 20);
  FlashWrite fw{};
  if (type == QELU_FILE_FLASH) {
    const uint8_t* f = rec + QELU_RECORD_HEAD;
    fw = {le32(f), le16(f + 4), le16(f + 6), static_cast<uint32_t>(le32(f + 8)), le32(f + 12)};
    printf("[signalFileUpdate]: pFlashWrite->size = %d\n", fw.size);
    printf("[signalFileUpdate]: pFlashWrite->blockNum = %d\n", fw.blockNum);
    printf("[signalFileUpdate]: pFlashWrite->jumpMtdBlock = %d\n", fw.jumpMtdBlock);
    printf("[signalFileUpdate]: pFlashWrite->offsetAddr = 0x%x\n", fw.offsetAddr);
    printf("[signalFileUpdate]: pFlashWrite->writeSize = %d\n", fw.writeSize);
  }
  bool names_target = type == QELU_FILE_PROGRAM || type == QELU_FILE_DELETE || type == QELU_FILE_FLASH;
  if (names_target && !target_path_ok(name, 256)) {
    printf("[signalFileUpdate]: target path refused (not a plain path below /mnt/).\n");
    return -9;
  }
  if (type == QELU_FILE_DELETE) {
    if (remove(qel_path(name).c_str()) != 0) {
      printf("[signalFileUpdate]: remove delete file failed.\n");
      return -5;
    }
    printf("[signalFileUpdate]: remove delete file ok.\n");
    return 0;
  }
  printf("[signalFileUpdate]: prgfilename=%.256s\n", name);
  std::string fixed;  // the name an image is left under in /tmp
  std::string base;
  switch (type) {
    case QELU_FILE_PROGRAM:
    case QELU_FILE_FLASH: {
      if (make_target_dirs(name) != 0) {
        printf("[signalFileUpdate]: add file failed.\n");
        return -6;
      }
      char* file = getFileName(name);
      base = "/tmp/" + std::string(file).substr(0, 40);
      free(file);
      break;
    }
    case QELU_FILE_KERNEL: fixed = "/tmp/kernel.image"; break;
    case QELU_FILE_UBOOT1: fixed = "/tmp/uboot-1.image"; break;
    case QELU_FILE_UBOOT2: fixed = "/tmp/uboot-2.image"; break;
    case QELU_FILE_ROOTFS: fixed = "/tmp/rootfs.image"; break;
    default:
      printf("[update]: Unknown file!\n");
      printf("[signalFileUpdate]: fopen %s file failed.\n", "(none)");
      return -7;
  }
  qel_mkdirs(qel_path("/tmp"));
  const uint8_t* data = rec + QELU_RECORD_HEAD + extra;
  if (!fixed.empty()) {
    // The image appears under its name whole, or not at all.
    std::string path = qel_path(fixed);
    int r = atomic_file_replace(path, data, static_cast<size_t>(prgfilelen), 0644);
    if (r == ATOMIC_FILE_NO_TEMP) {
      printf("[signalFileUpdate]: fopen %s file failed.\n", path.c_str());
      return -7;
    }
    if (r != 0) {
      printf("[signalFileUpdate]: fwrite %d bytes to %s failed.\n", prgfilelen, path.c_str());
      return -8;
    }
    printf("[signalFileUpdate]: fwrite %d bytes to %s success.\n", prgfilelen, path.c_str());
    return 0;
  }
  std::string tmp;
  int rc = write_temp(qel_path(base), data, prgfilelen, &tmp);
  if (rc != 0) return rc;
  if (type == QELU_FILE_PROGRAM) {
    if (chmod(tmp.c_str(), 0100) != 0) {
      printf("[signalFileUpdate]: add file step1 chmod file permissions failed.\n");
      unlink(tmp.c_str());
      return -11;
    }
    // The old program stays in place until the new one replaces it.
    std::string target = qel_path(name);
    if (mv_user(tmp.c_str(), target.c_str()) != 0) {
      printf("[signalFileUpdate]: add file step2 move file to run path failed.\n");
      unlink(tmp.c_str());
      return -12;
    }
    size_t n = strlen(name);
    if (n >= 6 && strcmp(name + n - 6, "tar.gz") == 0) {
      printf("[signalFileUpdate]: This file is a tar.gz packet file !!!\n");
      printf("[signalFileUpdate]: run in thread; not function to do tar command; so do nothing !!!\n");
      if (remove(target.c_str()) != 0) {
        printf("[signalFileUpdate]: add file step4 remove tar file failed.\n");
        return -13;
      }
    }
    return 0;
  }
  int err = write_flash(fw, tmp, prgfilelen);
  if (err) {
    printf("[signalFileUpdate]: update flash failed;error=%d\n", err);
    printf("[signalFileUpdate]: write offset flash step1 write file to flash failed.\n");
    return -23;
  }
  printf("[signalFileUpdate]: update flash ok\n");
  printf("rm updateFile %s\n", tmp.c_str());
  if (remove(tmp.c_str()) != 0) {
    printf("[signalFileUpdate]: write offset flash step2 remove file failed.\n");
    return -23;
  }
  printf("rm updateFile done.\n");
  return 0;
}

// The first word alone selects the header form, so it must be filled in before signing. Every
// other byte must be final too, as the MAC covers the whole package. Signing again with the same
// key gives the same result, because the old MAC is zeroed for the calculation.
int qelu_sign_package(uint8_t* package, size_t length, const uint8_t* key, size_t key_len) {
  if (length < QELU_HEADER_OLD_SIZE) return -1;
  int header_size = le32(package) == QELU_HEADER_OLD_SIZE ? QELU_HEADER_OLD_SIZE : QELU_HEADER_NEW_SIZE;
  if (length < static_cast<size_t>(header_size)) return -1;
  uint8_t mac[QELU_MAC_SIZE];
  if (!compute_mac(package, length, header_size, std::string(reinterpret_cast<const char*>(key), key_len), mac))
    return -1;
  memcpy(package + mac_offset(header_size), mac, QELU_MAC_SIZE);
  return 0;
}

// received holds count bytes that the caller has already taken from fd; they may end inside the
// header or reach into the records. Returns 0 when every record was installed, otherwise the
// QELU_ERR_ code of the step that stopped or failed.
int doUpdateQelu(int fd, const uint8_t* received, int count, int boardtype) {
  if (count < 0) count = 0;
  std::vector<uint8_t> head(QELU_HEADER_NEW_SIZE, 0);
  int have = std::min(count, QELU_HEADER_NEW_SIZE);
  memcpy(head.data(), received, static_cast<size_t>(have));
  // The form is not known yet, so only the smaller old size is requested. Asking for the new size
  // could wait for bytes that a short old package does not have.
  if (have < QELU_HEADER_OLD_SIZE) {
    if (read_data_loop(fd, head.data() + have, QELU_HEADER_OLD_SIZE - have) != QELU_HEADER_OLD_SIZE - have) {
      fprintf(stderr, "[updateQeluFile]: receive updatefileheader_old error: %s\n", strerror(errno));
      return QELU_ERR_HEADER_OLD_RECV;
    }
    printf("[updateQeluFile]: receive updatefileheader_old success.\n");
    have = QELU_HEADER_OLD_SIZE;
  }
  int header_size = 0;
  bool old = false;
  const char* name = reinterpret_cast<const char*>(head.data() + 4);
  if (le32(head.data()) == QELU_HEADER_OLD_SIZE && strncmp(name, "qel_updatefile", 32) == 0) {
    old = true;
    header_size = QELU_HEADER_OLD_SIZE;
  } else if (strncmp(name, "qel_update2file", 32) == 0) {
    if (have < QELU_HEADER_NEW_SIZE) {
      int want = QELU_HEADER_NEW_SIZE - have;
      if (read_data_loop(fd, head.data() + have, want) != want) {
        fprintf(stderr, "[updateQeluFile]: receive updatefileheader error: %s\n", strerror(errno));
        return QELU_ERR_HEADER_RECV;
      }
      printf("[updateQeluFile]: receive updatefileheader success.\n");
      have = QELU_HEADER_NEW_SIZE;
    }
    // A size word that disagrees with the name leaves header_size at 0, and the package is refused
    // as a header error.
    if (le32(head.data()) == QELU_HEADER_NEW_SIZE) header_size = QELU_HEADER_NEW_SIZE;
  }
  qelu_header h{};
  if (header_size) take_header(head.data(), old, &h);
  bool valid = header_size != 0 && h.count >= 0;
  printf("[updateQeluFile]: fileheaerIsok=%d;fileheaerIsold=%d\n", valid ? 1 : 0, old ? 1 : 0);
  if (!valid) {
    printf("[updateQeluFile]: qelu file head error.\n");
    return QELU_ERR_HEADER;
  }
  // A count above the table size is cut to the table, so the loops below stay inside offsets and
  // lengths.
  int files = std::min(h.count, old ? QELU_OLD_MAX_FILES : QELU_MAX_FILES);
  // A board type of -1 in the package fits every board. On a mismatch the function returns without
  // receiving the body, so the rest of the package may still be waiting on fd.
  if (h.boardtype != boardtype && h.boardtype != -1) {
    printf("[updateQeluFile]: totalfilelen=%d\n", header_size);
    printf("[updateQeluFile]: package for board type %d, this board is %d: nothing installed.\n", h.boardtype,
           boardtype);
    return QELU_ERR_BOARD;
  }
  // The package length is not sent; it is the header plus all positive record lengths. The sum is
  // kept in 64 bits because many large lengths would overflow 32.
  uint64_t total = static_cast<uint64_t>(header_size);
  for (int i = 0; i < files; ++i)
    if (h.lengths[i] > 0) total += static_cast<uint64_t>(h.lengths[i]);
  printf("[updateQeluFile]: totalfilelen=%llu\n", static_cast<unsigned long long>(total));
  // Every record must lie inside the package, after the header.
  for (int i = 0; i < files; ++i) {
    if (h.lengths[i] <= 0) continue;
    // The end of the record is computed in 64 bits. An offset of 4294967295 with a length of 2
    // ends at 4294967297, where a 32-bit sum would wrap to 1 and pass.
    if (h.offsets[i] < static_cast<uint32_t>(header_size) || h.offsets[i] + uint64_t(h.lengths[i]) > total) {
      printf("[updateQeluFile]: file %d (offset %u, length %d) lies outside the package.\n", i, h.offsets[i],
             h.lengths[i]);
      return QELU_ERR_HEADER;
    }
  }
  // Tested before the buffer is allocated, since total comes from a header that has not been
  // authenticated yet.
  if (total > QELU_MAX_PACKAGE) {
    printf("[updateQeluFile]: malloc total file buffer error.\n");
    return QELU_ERR_BODY;
  }
  // The header as it arrived, then whatever the caller already read after it.
  std::vector<uint8_t> pkg(static_cast<size_t>(total));
  // have can go past an old header when the caller had read more; those bytes already belong to
  // the records and are kept. The minimum drops whatever lies beyond the end of a short package.
  size_t at = std::min<size_t>(static_cast<size_t>(have), pkg.size());
  memcpy(pkg.data(), head.data(), at);
  // head holds no more than a new header, so bytes from position at up to count are still only in
  // received. When the header had to be completed from fd, at is already beyond count and nothing
  // is copied.
  if (static_cast<size_t>(count) > at) {
    size_t more = std::min<size_t>(static_cast<size_t>(count), pkg.size()) - at;
    memcpy(pkg.data() + at, received + at, more);
    at += more;
  }
  while (at < pkg.size()) {
    int want = static_cast<int>(std::min<size_t>(QELU_RECV_CHUNK, pkg.size() - at));
    int got = read_data_loop(fd, pkg.data() + at, want);
    at += static_cast<size_t>(got);
    // A short read means that a timeout, an error or the end of the stream came first, so a
    // further try is not made.
    if (got < want) break;
  }
  if (at < pkg.size()) {
    printf("[updateQeluFile]: package incomplete (%zu of %zu bytes): nothing installed.\n", at, pkg.size());
    return QELU_ERR_BODY;
  }
  std::string key;
  if (!load_update_key(&key)) {
    printf("[updateQeluFile]: no update key configured: package refused.\n");
    return QELU_ERR_AUTH;
  }
  uint8_t mac[QELU_MAC_SIZE];
  // The whole package must be in memory for this, and no record may be acted on before it passes.
  // CRYPTO_memcmp takes the same time wherever the first difference is, so timing does not show
  // how much of a MAC was right.
  if (!compute_mac(pkg.data(), pkg.size(), header_size, key, mac) ||
      CRYPTO_memcmp(mac, pkg.data() + mac_offset(header_size), QELU_MAC_SIZE) != 0) {
    printf("[updateQeluFile]: package authentication failed: nothing installed.\n");
    return QELU_ERR_AUTH;
  }
  printf("[updateQeluFile]: filecounter=%d\n", files);
  bool all_ok = true;
  for (int i = 0; i < files; ++i) {
    // An empty or negative length counts as a failed record. A failure does not stop the loop and
    // nothing is rolled back, so QELU_ERR_RECORD can mean that some of the records were installed.
    int rc = h.lengths[i] > 0 ? signalFileUpdate(pkg.data() + h.offsets[i], h.lengths[i]) : -1;
    if (rc == 0) {
      printf("[updateQeluFile]: do signalFileUpdate() filenum=%d success.\n", i);
    } else {
      printf("[updateQeluFile]: do signalFileUpdate() filenum=%d error=%d.\n", i, rc);
      all_ok = false;
    }
    printf("\n");
  }
  return all_ok ? 0 : QELU_ERR_RECORD;
}
