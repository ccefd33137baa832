/*
 * Reaches the SPI words inside the byte arrays, word i at byte 2 * i, so i must stay within
 * 0..127.
 */
#include "common/regsvc_records.h"

#include <cstring>

uint16_t spi_reg(const capture_reg_param* p, int i) {
  uint16_t v;
  memcpy(&v, p->reg + 2 * i, 2);
  return v;
}
uint16_t spi_val(const capture_reg_param* p, int i) {
  uint16_t v;
  memcpy(&v, p->val + 2 * i, 2);
  return v;
}
void spi_set_reg(capture_reg_param* p, int i, uint16_t v) { memcpy(p->reg + 2 * i, &v, 2); }
void spi_set_val(capture_reg_param* p, int i, uint16_t v) { memcpy(p->val + 2 * i, &v, 2); }
