/* The module kit: what a code module of the bases sees of the engine.
 *
 * Modules are C compiled for i386 COFF by the kit's build rules (see
 * ModKit.cmake); the C compiler prefixes every name with "_", so the work-area
 * field Header is the engine's export "_Header" and a module's decode()
 * is its entry "_decode". The engine links every "_" name of a module as a
 * global, statics included: the build renames each module's statics with the
 * module's own prefix, so two modules may both keep a `static int count`.
 * A name defined by two modules is still a duplicate, which fails the load.
 *
 * Entries: decode() (or jmp()) and cure() take no arguments and answer in
 * their low 16 bits. The engine calls up to fifteen further names when a
 * module defines them (DoStdJump, IsProgram, GetFirstEntry, ...).
 *
 * Freestanding: no C library. Avoid code that makes the compiler call
 * memset or memcpy (large struct copies or initialisers); such a module
 * fails to link with "Missing AV function". */
#ifndef ENGINE_MODKIT_MODKIT_H
#define ENGINE_MODKIT_MODKIT_H

typedef unsigned char mk_u8;
typedef unsigned short mk_u16;
typedef unsigned int mk_u32;
typedef void* mk_scanner;

/* Fields of the work area. */
extern mk_u8 Header[1024];
extern mk_u8 Page_A[1024];
extern mk_u8 Page_B[1024];
extern mk_u8 Page_E[1024];
extern mk_u8 Page_C[32768];
extern mk_u16 Object_Type;
extern mk_u8 Disk;
extern mk_u8 Drive;
extern mk_u8 Sub_Type;
extern char Full_Name[512];
extern char* Name;
extern char* Ext;
extern mk_u32 File_Length;
extern mk_u32 RFlags;
extern void* Area_Owner;
extern mk_u32 P_N;
extern char Zip_Name[512];
extern mk_u16 Disk_Max_CX;
extern mk_u8 Disk_Max_DH;
extern mk_u16 AFlags;

/* Engine functions. Object positions are 32-bit: _Seek, and _LSeek, _P_Seek
 * and _V_Seek from the start (origin 0), take the offset as unsigned, so
 * every byte below 4 GiB is reached; a relative move whose result does not
 * fit in 32 bits fails (0) and leaves the position. An object of 4 GiB or
 * more is never cured: the engine refuses its cure before a module runs. */
int Printf(const char* format, ...);
mk_u32 Check_Sum(const void* bytes, mk_u32 length);
int _DoJump(mk_scanner scanner, const mk_u8* code);
mk_u32 _Read(mk_scanner scanner, void* buffer, mk_u32 length);
mk_u32 _Write(mk_scanner scanner, const void* buffer, mk_u32 length);
mk_u32 _Seek(mk_scanner scanner, mk_u32 position);
int _Ch_Size(mk_scanner scanner, mk_u32 size);
int _Read_13(mk_scanner scanner, mk_u8 disk, mk_u16 cylinder_sector, mk_u8 head, mk_u8 count, void* buffer);
int _Write_13(mk_scanner scanner, mk_u8 disk, mk_u16 cylinder_sector, mk_u8 head, mk_u8 count, const void* buffer);
int _Read_25(mk_scanner scanner, mk_u8 disk, mk_u32 sector, mk_u16 count, void* buffer);
int _Write_26(mk_scanner scanner, mk_u8 disk, mk_u32 sector, mk_u16 count, const void* buffer);
mk_u32 _LSeek(mk_scanner scanner, int offset, int origin);
int _Copy_P_File(mk_scanner scanner);
mk_u16 _P_Read(mk_scanner scanner, void* buffer, mk_u16 length);
mk_u32 _P_Seek(mk_scanner scanner, int offset, int origin);
mk_u16 _V_Read(mk_scanner scanner, void* buffer, mk_u16 length);
mk_u16 _V_Write(mk_scanner scanner, const void* buffer, mk_u16 length);
mk_u32 _V_Seek(mk_scanner scanner, int offset, int origin);
mk_u32 _S_Save(mk_scanner scanner, const void* data, mk_u32 length);
mk_u32 _S_Load(mk_scanner scanner, void* buffer);
int _CheckExt(mk_scanner scanner);
int _Rotate(mk_scanner scanner, int flag);
int _NextVolume(mk_scanner scanner);
void* New(mk_u32 size);
void Delete(void* pointer);
const mk_u8* Get_Sector_Image(int kind);
mk_u32 Peek(mk_u16 segment, mk_u16 offset);
int Poke(mk_u16 segment, mk_u16 offset, mk_u32 value, int length);
int SavePages(mk_scanner scanner);
void LinkTrace_DumpString(mk_scanner scanner, const char* text);
void Link_ProfileSection(mk_scanner scanner, ...);

#endif /* ENGINE_MODKIT_MODKIT_H */
