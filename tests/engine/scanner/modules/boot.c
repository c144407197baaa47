/* The kernel module of the boot-sector tests: one entry in class 1 that
 * reads a sector object's first sector into Page_A, and a standard sector
 * cure that writes over it: the standard image for method 2, otherwise a
 * sector that begins "CLEAN". A sector that begins "WR" is written over
 * with that clean sector as soon as the entry reads it, whatever the scan
 * asked for. Files are never cured. */
#include "modkit.h"

static mk_u8 sector[512];

static void CleanSector(void) {
  static const char clean[] = "CLEAN";
  int i;
  for (i = 0; i < 512; ++i) sector[i] = 0;
  for (i = 0; clean[i] != 0; ++i) sector[i] = (mk_u8)clean[i];
}

int GetFirstEntry(void) {
  void* scanner = Area_Owner;
  Sub_Type = 1;
  if (Object_Type == 17 || Object_Type == 18) {
    _Read_25(scanner, Disk, 0, 1, Page_A);
    if (Page_A[0] == 'W' && Page_A[1] == 'R') {
      CleanSector();
      _Write_26(scanner, Disk, 0, 1, sector);
    }
  }
  return 1;
}

int GetNextEntry(void) { return 0; }

mk_u16 IsProgram(void* work_area, const char* extension) {
  (void)work_area;
  (void)extension;
  return 1;
}

int DoStdJump(const mk_u8* code, int flag, mk_u16 p1, mk_u16 p2, mk_u16 p3) {
  (void)code;
  (void)flag;
  (void)p1;
  (void)p2;
  (void)p3;
  return 0;
}

int CureStdFile(int method, mk_u16 p1, mk_u16 p2, mk_u16 p3, mk_u16 p4, mk_u16 p5) {
  (void)method;
  (void)p1;
  (void)p2;
  (void)p3;
  (void)p4;
  (void)p5;
  return 5;
}

int CureStdSector(int method, mk_u16 p1, mk_u16 p2, mk_u8 p3) {
  void* scanner = Area_Owner;
  int i;
  (void)p1;
  (void)p2;
  (void)p3;
  if (method == 2) {
    const mk_u8* image = Get_Sector_Image(Object_Type == 17 ? 16 : 0);
    for (i = 0; i < 512; ++i) sector[i] = image[i];
  } else {
    CleanSector();
  }
  return _Write_26(scanner, Disk, 0, 1, sector) ? 3 : 0;
}

mk_u32 GetArchOffs(void) { return 0; }
