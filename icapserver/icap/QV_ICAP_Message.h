// QV_ICAP_Message: one ICAP message of a connection, a request that the
// proxy sent or an answer that the server builds for it.
//
// It holds the ICAP first line and header fields, the first lines and fields
// of the encapsulated HTTP request and response headers, the positions of the
// encapsulated parts (-1: absent), the body descriptor, the message and
// connection ids, the URL and client address used for scanning and reports,
// and the receive-progress flags through which the parser and the answer
// side coordinate. The serialisers produce the exact header text that goes
// on the wire; normalizePartPosition computes the "Encapsulated" offsets
// from it.
//
// Always held by shared pointer: the parser, the answer queue and a running
// scan may hold one message at once. Copies share the body descriptor.
// Fields are public: the parser and the answer side work on them directly.
// Not thread-safe. Public header of the ICAP component.
#ifndef ICAPSERVER_ICAP_QV_ICAP_MESSAGE_H
#define ICAPSERVER_ICAP_QV_ICAP_MESSAGE_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "icapserver/icap/IcapTypes.h"

class MoxLog;

namespace ICAP_Parser {

class QV_Msg_Data;

class QV_ICAP_Message {
 public:
  QV_ICAP_Message(const boost::shared_ptr<MoxLog>& log, const std::string& sid);
  QV_ICAP_Message(const QV_ICAP_Message& other);
  // Copies every field except service, sid and log, which the target keeps;
  // the body descriptor becomes shared with the source.
  void operator=(QV_ICAP_Message other);
  virtual ~QV_ICAP_Message();

  const char* getmsgid() const { return msgId.c_str(); }
  // Clears isPreview, isComplete, bodyStarted and isFiltered: the rest of a
  // previewed body follows a "100 Continue" into this same object.
  void clearMsgReciveStatus();

  // Splits a URI into scheme, host, user and path; `text` loses its scheme.
  // Always returns 1.
  int parseUri(std::string& text, uri_info_struct& info);
  // The URL that a request-line URI and a "Host" field value make.
  std::string createFullUri(const std::string& host_value, const std::string& uri);
  void genUrl();
  void genIp();
  void genAvInfo();

  // Header fields. With replace, every field of that name (any case) goes
  // first; a non-empty name is appended; an empty name continues the last
  // field (its value is appended without separator), refused (0) on an empty
  // list. Returns 1, or 0 when refused.
  int setHdrField(const std::string& name, const std::string& value, header_list& list, bool replace);
  // 0: no field of that name (value untouched); 1: exactly one; 2: several
  // (value of the first).
  int getFirstHdrField(const std::string& name, std::string& value, const header_list& list);

  int setIcapHdrField(const std::string& name, const std::string& value, bool replace);
  int setIcapHdrField(const char* name, const char* value, bool replace);
  int setIcapHdrField(const char* name, const std::string& value, bool replace);
  int setHttpReqHdrField(const std::string& name, const std::string& value, bool replace);
  int setHttpReqHdrField(const char* name, const char* value, bool replace);
  int setHttpReqHdrField(const char* name, const std::string& value, bool replace);
  int setHttpResHdrField(const std::string& name, const std::string& value, bool replace);
  int setHttpResHdrField(const char* name, const char* value, bool replace);
  int setHttpResHdrField(const char* name, const std::string& value, bool replace);
  int getFirstIcapHdrField(const std::string& name, std::string& value);
  int getFirstHttpReqHdrField(const std::string& name, std::string& value);
  int getFirstHttpResHdrField(const std::string& name, std::string& value);

  // First lines.
  int setIcapReqData(const __hi_req_data& data);
  int setIcapResData(const __hi_res_data& data);
  std::string getReqDataStr(const __hi_req_data& data, const std::string& prefix);
  std::string getResDataStr(const __hi_res_data& data, const std::string& prefix);
  static int64_t getReqDataLength(const __hi_req_data& data);
  static int64_t getResDataLength(const __hi_res_data& data);

  // Header blocks in the form of `form` (hdr_type), replacing `out`. The HTTP
  // forms return 0 (out untouched) for an absent part; getIcapHdr returns 0
  // when fields are asked for before the body position is known.
  int getIcapHdr(std::string& out, int32_t form);
  int getHttpReqHdr(std::string& out, int32_t form);
  int getHttpResHdr(std::string& out, int32_t form);
  // The "Encapsulated" line without its CRLF; 0 while bodyOffset is -1.
  int getIcapEncapsulatedHdr(std::string& out);
  static int64_t getFieldsLength(const header_list& list);
  int getHttpReqHdrSize(int64_t& size);
  int getHttpResHdrSize(int64_t& size);
  int getIcapHdrSize(int64_t& size);
  // Recomputes the part positions from the serialised header sizes.
  int normalizePartPosition();

  int deleteIcapHdr();
  int deleteHttpReqHdr();
  int deleteHttpResHdr();
  // Marks the encapsulated HTTP message not cacheable (REQMOD, RESPMOD).
  int setNoCache();

  // Fields, in this order (the copy constructor copies them so).
  bool isRequest;                       // the ICAP first line is a request line
  bool isPreview;                       // the body received so far is a preview
  bool isComplete;                      // received completely, or parsing ended in an error
  int32_t bodyStarted;                  // 1 once the parser began the body
  int32_t service;                      // icap_service named by the request URI
  std::string url;                      // set by genUrl
  std::string clientIp;                 // set by genIp
  bool closeConnection;                 // close the connection after this message
  int32_t bodyType;                     // body_type
  boost::shared_ptr<QV_Msg_Data> body;  // never empty; shared by copies
  int64_t bodyOffset;                   // -1: none (yet)
  header_list icapHdr;
  header_list httpResHdr;
  header_list httpReqHdr;
  int32_t icapMethod;    // icap_method
  int64_t reqHdrOffset;  // -1: no HTTP request header
  int64_t resHdrOffset;  // -1: no HTTP response header
  int32_t sendStage;     // kept by the answer side; 0 nothing written
  std::string msgId;
  std::string sid;
  __hi_req_data httpReqData;
  __hi_req_data icapReqData;
  __hi_res_data httpResData;
  __hi_res_data icapResData;
  bool isError;
  bool isFiltered;
  int32_t errorCode;  // answer code of the parse error, valid with isError
  boost::shared_ptr<MoxLog> log;

 private:
  int setFieldTraced(const char* operation, const std::string& name, const std::string& value,
                     header_list& list, bool replace);
  void appendFields(std::string& out, const header_list& list);
  int getHttpHdr(std::string& out, int32_t form, bool request);
};

}  // namespace ICAP_Parser

#endif  // ICAPSERVER_ICAP_QV_ICAP_MESSAGE_H
