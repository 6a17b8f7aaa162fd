#pragma once
// Process-wide settings from agent.ini. Filled once by getIniSettings before any other object
// exists; read-only afterwards. The log streams and `debugmode` (DebugOn) live in base/logs.h.

#include <cstdint>
#include <memory>
#include <string>

#include "base/charset.h"
#include "base/logs.h"
#include "ipc/allowlist.h"
#include "ipc/tlscontext.h"

class ISAgent;

extern std::string LIS_host;
extern std::string LIS_host_port;
extern std::string LIS_listen_port;
extern std::string app_listen_port;
extern std::string OBR_specimen_class;  // "seq3" or "seq4"
extern uint32_t OBX_buffer;             // largest OBX text piece; 0 = unlimited
extern uint32_t ACK_timer;              // milliseconds
extern int OBX_indent;
extern std::string Database_conninfo;   // key `database`: empty = zavuda.db beside agent.ini
extern Charset LIS_charset;             // the IS's text: automatic (default), utf8, iso8859_1, windows1252
extern std::string Journal_setting;     // key `journal`: "on" (journal.db beside agent.ini), "off" or a file
extern uint32_t Journal_days;           // key `journal_days`: days an entry is kept; 0 = for ever
extern ipcAllowList LIS_allow;          // peers let in on lis_listen_port; empty = any
extern ipcAllowList APP_allow;          // peers let in on app_listen_port; empty = any
// TLS on the IS links: lis_tls (results out), lis_listen_tls (orders in) and the PEM files.
enum class ListenTls { off, on, requireClientCert };
extern bool LIS_tls;
extern ListenTls LIS_listen_tls;
extern std::string TLS_ca;
extern std::string TLS_cert;
extern std::string TLS_key;
// Loaded by getIniSettings when the link uses TLS; null otherwise.
extern std::unique_ptr<ipcTlsContext> LIS_client_tls;
extern std::unique_ptr<ipcTlsContext> LIS_server_tls;

extern ISAgent* theAgent;

// Reads theFileName into the settings above, echoing each line to agent.log.
// A missing file, or an allow list that does not parse (a security setting is never
// widened to its default), or a TLS certificate or key that cannot be loaded, writes the error
// line to agent.err and throws FatalError (exit status 8).
void getIniSettings(const std::string& theFileName);

// Resets every setting to its default (for tests that read several files).
void resetSettings();
