/*
 * KQ: drivers for point-of-sale customer displays, receipt printers and cash drawers.
 * One file: the public header declares every exported function.
 *
 * Every function is synchronous and takes a port index first where it talks to a device:
 * 1..9 are COM1..COM9, 10..13 are LPT1..LPT4 (13 also the device opened by path). Numeric
 * arguments that become command bytes are sent as their low 8 bits. Strings are zero-terminated
 * 8-bit text, sent without the terminating zero; a NULL string is read as empty. Command
 * functions return the byte count of their last send (0 on failure) unless said otherwise.
 * Calls must not overlap: all state is process-wide.
 */
#ifndef KQ_H
#define KQ_H

/*
 * KQ_API opens every declaration: how the function is exported and called. On 32-bit Windows it
 * is __stdcall, the convention in which 32-bit POS applications (Visual Basic, Delphi, C with
 * WINAPI declarations) call plain DLL functions: the function removes its own arguments from the
 * stack. KQ.dll exports the undecorated names. On 64-bit Windows and on Linux there is the one C
 * convention of the platform; on Linux the names are the module's only visible symbols.
 * KQ_CALL is the calling convention alone, for pointers to these functions:
 * int (KQ_CALL *open_port)(int, const char*).
 */
#if defined(_WIN32) && (defined(_M_IX86) || defined(__i386__))
#define KQ_CALL __stdcall
#else
#define KQ_CALL
#endif
#if defined(_WIN32) || !defined(__GNUC__)
#define KQ_API KQ_CALL
#else
#define KQ_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Ports: opening and closing ---------------------------------------------------------- */
/* open COMn with "9600,N,8,1" or LPTn: 1 ok, 0 failed */
KQ_API int KQOpenPort(int port, const char* settings);
/* open a device by path into slot 13: 1 ok, 9 slot busy, 0 failed */
KQ_API int KQOpenPort13(const char* path);
/* close a port: 1 closed, 0 not open or failed */
KQ_API int KQClosePort(int port);
/* close slot 13: 1 closed, 0 not open or failed */
KQ_API int KQClosePort13(void);
/* non-zero: every send opens and closes its port; returns mode */
KQ_API int KqOpnCls(int mode);
/* non-zero: opening a COM port forces DTR and RTS on; returns mode */
KQ_API int KQDtrOn(int mode);
/* parallel printer status byte (0x90 ready), n = 1..4 or 10..13 */
KQ_API int KQIsLpt(int n);
/* print one character through the printer service; its status */
KQ_API int KQI17(int n, int character);

/* ---- Ports: data transfer ---------------------------------------------------------------- */
/* send count bytes, flushed; bytes written */
KQ_API int KQSendPort(int port, const unsigned char* data, int count);
/* send the low byte of value, flushed; 1 or 0 */
KQ_API int KQSendByte(int port, int value);
/* send a text, not flushed; bytes written */
KQ_API int KQSendStr(int port, const char* text);
/* one byte 0..255 that has arrived, or -1 */
KQ_API int KQReadByte(int port);
/* read what has arrived, up to count; bytes read */
KQ_API int KQReadPort(int port, unsigned char* buffer, int count);
/* read up to strlen(buffer) bytes over the buffer's start; bytes read */
KQ_API int KQReadStr(int port, char* buffer);
/* abort and clear both queues; non-zero on success */
KQ_API int KQPurgeComm(int port);

/* ---- Time and device replies ------------------------------------------------------------- */
/* millisecond field 0..999 of the system time */
KQ_API int GetSec1000(void);
/* busy-wait for n changes of the millisecond field; count (max 9001) */
KQ_API int jWait(int n);
/* n = 1..6: replies are awaited n..n+1 seconds; returns n + 1, else n */
KQ_API int WaitBaseSet(int n);
/* copy the 16 status bytes to buffer; 1 */
KQ_API int GetKqSta(unsigned char* buffer);
/* status byte 0..15 as 0..255; 0 outside */
KQ_API int GetKqStaNum(int position);

/* ---- Serial line status and modem control ------------------------------------------------ */
/* 1: refresh, CTS hold (-1 failed); 2..10: last refresh; else 1 */
KQ_API int GetComErr(int port, int selector);
/* modem lines 0x10 CTS 0x20 DSR 0x40 RI 0x80 CD, to status 0..3; -1 */
KQ_API int GetComSta(int port);
/* line function 1..9 (XOFF XON RTS DTR reset break); else 1 */
KQ_API int SetComSta(int port, int code);
/* ---- end serial line status -------------------------------------------------------------- */

/* ---- Infrared adapter -------------------------------------------------------------------- */
/* open COMn, IR adapter to the settings' speed: 1, 0, -1, -2 */
KQ_API int KQOpenIr(int port, const char* settings);
/* ---- end infrared adapter ---------------------------------------------------------------- */

/* ---- VFD customer display ---------------------------------------------------------------- */
/* text at column,row; 0, 1 (empty text) or text count */
KQ_API int VFDSay(int port, int row, int column, const char* text);
/* cursor to column,row: 1F 24 column row */
KQ_API int VFDMovCrs(int port, int row, int column);
/* cursor left: 08 */
KQ_API int VFDCsrLef(int port);
/* cursor right: 09 (also KQ9Tab) */
KQ_API int VFDCsrRit(int port);
/* cursor up: 1F 0A */
KQ_API int VFDCsrUp(int port);
/* cursor down: 0A */
KQ_API int VFDCsrDn(int port);
/* cursor to the left end: 0D (also KQ9Cr) */
KQ_API int VFDCsrLEnd(int port);
/* cursor to the right end: 1F 0D (also LcdCls) */
KQ_API int VFDCsrREnd(int port);
/* cursor home: 0B */
KQ_API int VFDCsrHom(int port);
/* cursor to the bottom: 1F 42 */
KQ_API int VFDCsrBot(int port);
/* clear the screen: 0C (also KQ3Eject, KQ71Eject, KQ9Eject) */
KQ_API int VFDCls(int port);
/* brightness n: 1F 58 n */
KQ_API int VFDBriAdj(int port, int n);
/* blinking n: 1F 45 n */
KQ_API int VFDBlnSet(int port, int n);
/* clear the block check, then initialise: 1B 40 */
KQ_API int VFDReset(int port);
/* character code table n: 1B 74 n */
KQ_API int VFDCodSet(int port, int n);
/* international character set n: 1B 52 n (also KQ3/KQ71/KQ9ChrSet) */
KQ_API int VFDChrSet(int port, int n);
/* reverse characters n: 1F 72 n */
KQ_API int VFDChrRev(int port, int n);
/* overwrite mode: 1F 01 */
KQ_API int VFDOvrMod(int port);
/* vertical scroll mode: 1F 02 */
KQ_API int VFDVerScr(int port);
/* horizontal scroll mode: 1F 03 */
KQ_API int VFDHorScr(int port);
/* define code from 5 pattern bytes; 0 or 5 */
KQ_API int VFDChrDnLoad(int port, int code, const unsigned char* pattern);
/* delete downloaded characters: 1B 3F */
KQ_API int VFDDelDnLoad(int port);
/* downloaded character set on or off by n: 1B 25 n */
KQ_API int VFDEblDnLoad(int port, int n);
/* window: 1B 57 p1..p6 */
KQ_API int VFDSetWin(int port, int p1, int p2, int p3, int p4, int p5, int p6);
/* select peripheral device n: 1B 3D n */
KQ_API int VFDSelDec(int port, int n);
/* start or end a macro definition: 1F 3A */
KQ_API int VFDMacSet(int port);
/* run the macro: 1F 5E a b */
KQ_API int VFDMacRun(int port, int a, int b);
/* clear the block check, then self-test: 1F 40 */
KQ_API int VFDTest(int port);
/* clock to hours a, minutes b: 1F 54 a b */
KQ_API int VFDSetTim(int port, int a, int b);
/* show the clock: 1F 55 */
KQ_API int VFDShwTim(int port);
/* ---- end VFD ----------------------------------------------------------------------------- */

/* ---- LCD customer display ---------------------------------------------------------------- */
/* write line 1 or 2: 1B 71 E/F, text, 0D; 0D count */
KQ_API int Lcd2Row(int port, int line, const char* text);
/* insert line 1 or 2: 1B 71 K/L, text, 0D; 0D count */
KQ_API int Lcd2RowIns(int port, int line, const char* text);
/* write line 1..4: 1B 71 A..D, text, 0D; 0D count */
KQ_API int Lcd4Row(int port, int line, const char* text);
/* insert line 1..4: 1B 71 G..J, text, 0D; 0D count */
KQ_API int Lcd4RowIns(int port, int line, const char* text);
/* clear the screen: 1F 0D (the body of VFDCsrREnd) */
KQ_API int LcdCls(int port);
/* open the cash box: 1B 47 0D (the body of P20Open) */
KQ_API int LcdOpenBox(int port);
/* ---- end LCD ----------------------------------------------------------------------------- */

/* ---- D304 dot-matrix sign ---------------------------------------------------------------- */
/* text in a host font from (64,64): 1B 5A b a L R, R rows of L bytes (L <= 29, R <= 64); R, or 0 */
KQ_API int D304Show(int a, int b, int width, int height, const char* face, const char* text,
                    int reset);
/* 1B 5A b a width height, then the rows of a monochrome BMP (up to 240 x 64); last row's count,
   or -9/-1/-2/-3/-4/-5 with nothing sent */
KQ_API int D304Bmp(int port, int a, int b, const char* file);
/* raster buffer byte row*128+column, 0..255; 0 outside the buffer */
KQ_API int GetD304(int row, int column);
/* ---- end D304 ---------------------------------------------------------------------------- */

/* ---- P20 printer ------------------------------------------------------------------------- */
/* station: 1 R, 2 J, any other B; n travels as the digit n + 0x30 (low 8 bits) */
/* open the cash box: 1B 47 0D (also LcdOpenBox) */
KQ_API int P20Open(int port);
/* cut: 1B 43 0D */
KQ_API int P20Cut(int port);
/* stamp: 1B 53 0D */
KQ_API int P20Stamp(int port);
/* reset: 1B 52 0D; the block check is not cleared */
KQ_API int P20Reset(int port);
/* cut at a station: 1B 56 s 0D */
KQ_API int P20CutFom(int port, int station);
/* feed n lines at a station: 1B 4C s d 0D */
KQ_API int P20LinFed(int port, int station, int n);
/* 1B 50 s d, text, 0D; count of the 0D, 0 when the first send failed */
KQ_API int P20Prn(int port, int station, int n, const char* text);
/* as P20Prn, each character behind 0E, in sends of at most 63 bytes */
KQ_API int P20PrnBig(int port, int station, int n, const char* text);
/* store a header: 1B 73 L, each line + 0A (line5 only when not empty); count of the last 0A, 0
   when the first send failed */
KQ_API int P20SetHed(int port, const char* line1, const char* line2, const char* line3,
                     const char* line4, const char* line5);
/* cancel the header: 1B 73 00 */
KQ_API int P20CanHed(int port);
/* 1B 4F 0D; the status text (up to 0D, at most 11 bytes) in the status buffer; its address */
KQ_API unsigned char* P20Sta(int port);
/* 1B 3F 0D; 1 open, 0 closed, -1 no answer */
KQ_API int P20IsOpen(int port);
/* ---- end P20 ----------------------------------------------------------------------------- */

/* ---- KQ3 printer (bodies shared with KQ71, KQ9 and KQ7) ---------------------------------- */
/* clear the block check, then initialise: 1B 40 */
KQ_API int KQ3Reset(int port);
/* line spacing n: 1B 33 n (also KQ71SetLin) */
KQ_API int KQ3SetLin(int port, int n);
/* page length n: 1B 43 n (also KQ71SetPag, KQ9SetPag) */
KQ_API int KQ3SetPag(int port, int n);
/* feed n lines, one 0A send each; count of the last, 0 for n <= 0 (also KQ71LinFed) */
KQ_API int KQ3LinFed(int port, int n);
/* small feed: n > 0 1B 4A n, n < 0 1B 4B -n, 0 nothing (also KQ71SmlFed) */
KQ_API int KQ3SmlFed(int port, int n);
/* text, then n line feeds; count of the text (also KQ71Prn) */
KQ_API int KQ3Prn(int port, const char* text, int n);
/* enlarged text, then n line feeds; count of the text */
KQ_API int KQ3PrnBig(int port, const char* text, int n);
/* cash box pulse: 1B 70 00 64 64 (also KQ71Open) */
KQ_API int KQ3Open(int port);
/* character spacing n: 1B 20 n (also KQ71ChrSpc, KQ9ChrSpc) */
KQ_API int KQ3ChrSpc(int port, int n);
/* full cut: 1B 69 (also KQ71FulCut, KQ7Cut) */
KQ_API int KQ3FulCut(int port);
/* partial cut: 1B 6D (also KQ71PatCut) */
KQ_API int KQ3PatCut(int port);
/* 1B 2A mode count16, then count (0..65535) image bytes; count of the image send, 0 and nothing
   sent for a count outside 0..65535 (also KQ71BitMap, KQ9BitMap) */
KQ_API int KQ3BitMap(int port, int mode, const unsigned char* data, int count);
/* form feed: 0C (the body of VFDCls) */
KQ_API int KQ3Eject(int port);
/* international character set n: 1B 52 n (the body of VFDChrSet) */
KQ_API int KQ3ChrSet(int port, int n);
/* ---- end KQ3 ----------------------------------------------------------------------------- */

/* ---- KQ9 printer ------------------------------------------------------------------------- */
/* initialise: 1B 40; the block check is not cleared */
KQ_API int KQ9Reset(int port);
/* feed n lines, one 0A send each; count of the last, 0 for n <= 0 */
KQ_API int KQ9LinFed(int port, int n);
/* font mode n: 1B 21 n */
KQ_API int KQ9FntMod(int port, int n);
/* font 79: 1B 4D */
KQ_API int KQ9Fnt79(int port);
/* font 99: 1B 50 */
KQ_API int KQ9Fnt99(int port);
/* double width on: 1B 0E */
KQ_API int KQ9SetDWid(int port);
/* double width off: 1B 14 */
KQ_API int KQ9CanDWid(int port);
/* double width by n: 1B 57 n */
KQ_API int KQ9ChoDWid(int port, int n);
/* double height by n: 1B 68 n */
KQ_API int KQ9ChoDHig(int port, int n);
/* double height: 1B 78 30 */
KQ_API int KQ9DblHig(int port);
/* quadruple height: 1B 78 32 */
KQ_API int KQ9QuaHig(int port);
/* Hnd mode on: 1B 0F */
KQ_API int KQ9SetHnd(int port);
/* Hnd mode off: 1B 12 */
KQ_API int KQ9CanHnd(int port);
/* Hnd mode by n: 1B 7B n */
KQ_API int KQ9ChoHnd(int port, int n);
/* panel switch n: 1B 65 n */
KQ_API int KQ9PanSwi(int port, int n);
/* character mode n: 1B 7E n */
KQ_API int KQ9ChnMod(int port, int n);
/* tab positions, one byte each: 1B 44, tabs, 00; count of the 00 */
KQ_API int KQ9TabPos(int port, const char* tabs);
/* open the cash box: kind 0 1B 70 00 64 64, 1 07, 2 1A, other nothing (0) */
KQ_API int KQ9Open(int port, int kind);
/* 1B 76; the status byte 0..255, -1 when none came */
KQ_API int KQ9Sta(int port);
/* horizontal tab: 09 (the body of VFDCsrRit) */
KQ_API int KQ9Tab(int port);
/* carriage return: 0D (the body of VFDCsrLEnd) */
KQ_API int KQ9Cr(int port);
/* form feed: 0C (the body of VFDCls) */
KQ_API int KQ9Eject(int port);
/* international character set n: 1B 52 n (the body of VFDChrSet) */
KQ_API int KQ9ChrSet(int port, int n);
/* page length n: 1B 43 n (the body of KQ3SetPag) */
KQ_API int KQ9SetPag(int port, int n);
/* character spacing n: 1B 20 n (the body of KQ3ChrSpc) */
KQ_API int KQ9ChrSpc(int port, int n);
/* bit image (the body of KQ3BitMap) */
KQ_API int KQ9BitMap(int port, int mode, const unsigned char* data, int count);
/* ---- end KQ9 ----------------------------------------------------------------------------- */

/* ---- KQ7 printer ------------------------------------------------------------------------- */
/* initialise: 1B 40; clears the block check once it was written */
KQ_API int KQ7Reset(int port);
/* cover query: 1B 63 (n != 0) or 1B 43 (n == 0); the reply byte, -1 for none */
KQ_API int KQ7Cover(int port, int n);
/* 1B 59; 1 when a reply byte equals the block check, else 0; status bytes 0..2 */
KQ_API int KQ7ChkSum(int port);
/* one line feed 0A, whatever n is */
KQ_API int KQ7LinFed(int port, int n);
/* carriage return: 0D */
KQ_API int KQ7CsrLEnd(int port);
/* move the cursor: 1B 24 b a (third argument first) */
KQ_API int KQ7MovCrs(int port, int a, int b);
/* print mode: 1B 21 m1 m2 m3 */
KQ_API int KQ7PrnMod(int port, int m1, int m2, int m3);
/* cursor, mode, text; 1 when text was written */
KQ_API int KQ7Prn(int port, int a, int b, int m1, int m2, int m3, const char* text);
/* cursor, mode, 1B 50 text 0D; 1 when the reply byte is non-zero */
KQ_API int KQ7PrnCod(int port, int a, int b, int m1, int m2, int m3, const char* text);
/* barcode: 1D 6B p1 p3 p2 p4 p5, text, 00 */
KQ_API int KQ7PrnBar(int port, int p1, int p2, int p3, int p4, int p5, const char* text);
/* big text: 1B 63 p3 p2 p1 p4 p5, text, 00 */
KQ_API int KQ7PrnBig(int port, int p1, int p2, int p3, int p4, int p5, const char* text);
/* eject: 1B 0C */
KQ_API int KQ7Eject(int port);
/* 1B 4F; status text (bytes >= 0A, up to 0A or 12 bytes) in the status buffer; its address */
KQ_API unsigned char* KQ7Sta(int port);
/* full cut: 1B 69 (the body of KQ3FulCut) */
KQ_API int KQ7Cut(int port);
/* BMP file at cursor b,a as 1B 2A w16 h16 + rows paced by CTS; last row's count, reader code,
   -10 not ready; status 10..13 = w16 h16 */
KQ_API int KQ7BitMap(int port, int a, int b, const char* file);
/* ---- end KQ7 ----------------------------------------------------------------------------- */

/* ---- KQ71 printer ------------------------------------------------------------------------ */
/* clear the block check, then initialise: 1B 40 */
KQ_API int KQ71Reset(int port);
/* 1B 21 21, text, 1B 21 00, n line feeds; count of the text */
KQ_API int KQ71PrnBig(int port, const char* text, int n);
/* download a BMP file: 1F 2A hb nb, rows, zero rows to 8 x hb, 1D 25; its count or a reader
   code; status 10..12 */
KQ_API int KQ71BitMapD(int port, const char* file);
/* print the downloaded image: 1D 2F n */
KQ_API int KQ71BitMapDP(int port, int n);
/* height > 0: 1D 68 height, 1D 77 width; then 1D 6B type, text, 00 */
KQ_API int KQ71PrnBar(int port, int type, const char* text, int height, int width);
/* print position n: 1B 61 n */
KQ_API int KQ71PrnPos(int port, int n);
/* drain, 1B 76, one reply byte b: 0 for 00, 3 when b & 05 = 05, 1 for bit 0, 2 for bit 2, else
   128; -9 none, -1 not sent */
KQ_API int KQ71Sta(int port);
/* form feed: 0C (the body of VFDCls) */
KQ_API int KQ71Eject(int port);
/* international character set n: 1B 52 n (the body of VFDChrSet) */
KQ_API int KQ71ChrSet(int port, int n);
/* line spacing n: 1B 33 n (the body of KQ3SetLin) */
KQ_API int KQ71SetLin(int port, int n);
/* page length n: 1B 43 n (the body of KQ3SetPag) */
KQ_API int KQ71SetPag(int port, int n);
/* feed n lines (the body of KQ3LinFed) */
KQ_API int KQ71LinFed(int port, int n);
/* small feed by n, sign chooses direction (the body of KQ3SmlFed) */
KQ_API int KQ71SmlFed(int port, int n);
/* text, then n line feeds (the body of KQ3Prn) */
KQ_API int KQ71Prn(int port, const char* text, int n);
/* cash box pulse: 1B 70 00 64 64 (the body of KQ3Open) */
KQ_API int KQ71Open(int port);
/* character spacing n: 1B 20 n (the body of KQ3ChrSpc) */
KQ_API int KQ71ChrSpc(int port, int n);
/* full cut: 1B 69 (the body of KQ3FulCut) */
KQ_API int KQ71FulCut(int port);
/* partial cut: 1B 6D (the body of KQ3PatCut) */
KQ_API int KQ71PatCut(int port);
/* bit image (the body of KQ3BitMap) */
KQ_API int KQ71BitMap(int port, int mode, const unsigned char* data, int count);
/* ---- end KQ71 ---------------------------------------------------------------------------- */

/* ---- Cash drawer ------------------------------------------------------------------------- */
/* open the drawer through its driver: 1 accepted, 0 no driver or refused */
KQ_API int NxdfDrwOpen(void);
/* drawer state: 1 open, 2 closed, 0 no driver or refused */
KQ_API int NxdfDrwStatus(void);
/* let go of the drawer driver's device; always 1 */
KQ_API int NxdfDrwEnd(void);
/* ---- end drawer -------------------------------------------------------------------------- */

/* ---- Host information -------------------------------------------------------------------- */
/* The host's version record, 148 bytes, as WinVersionx fills it. */
typedef struct KQVersionRecord {
  unsigned int size;  /* 148, set by the library before every query */
  unsigned int major; /* on Linux the kernel release: 6.1.0-28 gives 6, 1, 0 */
  unsigned int minor;
  unsigned int build;
  unsigned int platform_id; /* 2: the NT family (also Linux); anything else the 9x family */
  char version_text[128];   /* the service pack; on Linux the kernel's version text */
} KQVersionRecord;

/* 1 major, 2 minor, 3 build, 4 platform id of the host version; else 0 */
KQ_API int WinVersion(int selector);
/* fill the caller's version record: non-zero ok, 0 failed */
KQ_API int WinVersionx(KQVersionRecord* record);
/* the version text of the shared version record (one address, rewritten per call) */
KQ_API const char* WinVersionRem(void);
/* the platform's last error of the calling thread (Linux: errno, 2 missing device) */
KQ_API int WinErrCode(void);
/* the address of the 256-byte bitmap row buffer (no network address is read) */
KQ_API unsigned char* GetMACaddress(void);
/* ---- end host ---------------------------------------------------------------------------- */

/* ---- Screen drawing and text in host fonts ----------------------------------------------- */
/* draw blue text on the screen (new screen surface when none or reset == 1); returns reset */
KQ_API int jSetFont(int y, int x, int weight, int height, const char* face, const char* text,
                    int reset);
/* draw white-on-black text on the 800x600 memory surface; its width in pixels (status bytes 0,
   1: width, height) */
KQ_API int jSetFontN(int y, int x, int weight, int height, const char* face, const char* text,
                     int reset);
/* draw text on the current surface: 1 drawn, 0 not, 9 no surface yet */
KQ_API int JTextOut(int y, int x, const char* text);
/* pixel of the current surface as 0xBBGGRR, or -9 */
KQ_API int jGetPixel(int y, int x);
/* 1 red, 2 green, 3 blue of the last pixel read; -1 for other values */
KQ_API int JGetRgb(int which);
/* 1 red, 2 green, 3 blue byte of a 0xBBGGRR colour; -1 for other values */
KQ_API int JTrsRgb(int which, int colour);
/* print text in a host font as ESC * bands on the current port; bands sent */
KQ_API int KQ3GPrn(const char* face, int height, const char* text, int reset);
/* ---- end screen drawing ------------------------------------------------------------------ */

/* ---- Host queries: the screen ------------------------------------------------------------ */
/* width of the screen in pixels; 0 without a display */
KQ_API int ScreenXRes(void);
/* height of the screen in pixels; 0 without a display */
KQ_API int ScreenYRes(void);
/* mouse cursor x for selector 1, y for any other; -1 when unreadable */
KQ_API int JGetCursorPos(int selector);
/* 3-D edge on the screen: style 1 thin sunken, else raised; 1 drawn, 0 not */
KQ_API int DrawBottom(int top, int left, int bottom, int right, int style);
/* ---- end host screen --------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* KQ_H */
