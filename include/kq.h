/*
 * KQ: drivers for point-of-sale customer displays, receipt printers and cash drawers.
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

#if defined(__GNUC__)
#define KQ_API __attribute__((visibility("default")))
#else
#define KQ_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Ports: opening and closing ---------------------------------------------------------- */
KQ_API int KQOpenPort(int port, const char* settings); /* open COMn with "9600,N,8,1" or LPTn: 1 ok, 0 failed */
KQ_API int KQOpenPort13(const char* path);  /* open a device by path into slot 13: 1 ok, 9 slot busy, 0 failed */
KQ_API int KQClosePort(int port);           /* close a port: 1 closed, 0 not open or failed */
KQ_API int KQClosePort13(void);             /* close slot 13: 1 closed, 0 not open or failed */
KQ_API int KqOpnCls(int mode);              /* non-zero: every send opens and closes its port; returns mode */
KQ_API int KQDtrOn(int mode);               /* non-zero: opening a COM port forces DTR and RTS on; returns mode */
KQ_API int KQIsLpt(int n);                  /* parallel printer status byte (0x90 ready), n = 1..4 or 10..13 */
KQ_API int KQI17(int n, int character);     /* print one character through the printer service; its status */

/* ---- Ports: data transfer ---------------------------------------------------------------- */
KQ_API int KQSendPort(int port, const unsigned char* data, int count); /* send count bytes, flushed; bytes written */
KQ_API int KQSendByte(int port, int value); /* send the low byte of value, flushed; 1 or 0 */
KQ_API int KQSendStr(int port, const char* text); /* send a text, not flushed; bytes written */
KQ_API int KQReadByte(int port);            /* one byte 0..255 that has arrived, or -1 */
KQ_API int KQReadPort(int port, unsigned char* buffer, int count); /* read what has arrived, up to count; bytes read */
KQ_API int KQReadStr(int port, char* buffer); /* read up to strlen(buffer) bytes over the buffer's start; bytes read */
KQ_API int KQPurgeComm(int port);           /* abort and clear both queues; non-zero on success */

/* ---- Time and device replies ------------------------------------------------------------- */
KQ_API int GetSec1000(void);                /* millisecond field 0..999 of the system time */
KQ_API int jWait(int n);                    /* busy-wait for n changes of the millisecond field; count (max 9001) */
KQ_API int WaitBaseSet(int n);              /* n = 1..6: replies are awaited n..n+1 seconds; returns n + 1, else n */
KQ_API int GetKqSta(unsigned char* buffer); /* copy the 16 status bytes to buffer; 1 */
KQ_API int GetKqStaNum(int position);       /* status byte 0..15 as 0..255; 0 outside */

/* ---- Serial line status and modem control ------------------------------------------------ */
/* ---- end serial line status -------------------------------------------------------------- */

/* ---- Infrared adapter -------------------------------------------------------------------- */
/* ---- end infrared adapter ---------------------------------------------------------------- */

/* ---- VFD customer display ---------------------------------------------------------------- */
/* ---- end VFD ----------------------------------------------------------------------------- */

/* ---- LCD customer display ---------------------------------------------------------------- */
/* ---- end LCD ----------------------------------------------------------------------------- */

/* ---- D304 dot-matrix sign ---------------------------------------------------------------- */
/* ---- end D304 ---------------------------------------------------------------------------- */

/* ---- P20 printer ------------------------------------------------------------------------- */
/* ---- end P20 ----------------------------------------------------------------------------- */

/* ---- KQ3 printer (bodies shared with KQ71, KQ9 and KQ7) ---------------------------------- */
/* ---- end KQ3 ----------------------------------------------------------------------------- */

/* ---- KQ9 printer ------------------------------------------------------------------------- */
/* ---- end KQ9 ----------------------------------------------------------------------------- */

/* ---- KQ7 printer ------------------------------------------------------------------------- */
/* ---- end KQ7 ----------------------------------------------------------------------------- */

/* ---- KQ71 printer ------------------------------------------------------------------------ */
/* ---- end KQ71 ---------------------------------------------------------------------------- */

/* ---- Host information -------------------------------------------------------------------- */
/* ---- end host ---------------------------------------------------------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* KQ_H */
