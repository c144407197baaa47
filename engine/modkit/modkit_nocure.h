/* The cure entries of a module that cures nothing: a file object cannot be
 * cured (5), a sector is left as it is (0), and no program carries an
 * archive at an offset of its own. A module includes this once, after
 * modkit.h, in place of writing the three entries itself. */
#ifndef MODKIT_NOCURE_H
#define MODKIT_NOCURE_H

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
  (void)method;
  (void)p1;
  (void)p2;
  (void)p3;
  return 0;
}

mk_u32 GetArchOffs(void) { return 0; }

#endif
