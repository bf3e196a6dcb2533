#include "auth/https_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/ascii_case.h"
#include "platform/file_io.h"
#include "auth/pem.h"

namespace tw::auth {

namespace {

constexpr int kMaxRedirects = 10;

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, CurlSlistDeleter>;

// libcurl is set up once per process; it must use OpenSSL, since the trust
// store and the client identity are installed into OpenSSL's context.
Error CurlReady() {
  static std::once_flag once;
  static Error failure;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = Error::New("libcurl initialisation failed");
      return;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info->ssl_version || std::strncmp(info->ssl_version, "OpenSSL", 7) != 0) {
      failure = Error::New("libcurl is not built with OpenSSL");
    }
  });
  return failure;
}

// The scheme of a URL ("" when there is none).
std::string SchemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return std::string(url.substr(0, colon));
}

std::vector<X509Ptr> ReadTrustedCerts(const std::string& path) {
  std::vector<X509Ptr> certs;
  if (path.empty()) return certs;
  auto text = ReadWholeFile(path);
  if (!text) return certs;
  std::string_view rest = *text;
  while (auto block = NextPemBlock(&rest)) {
    if (block->label != "CERTIFICATE" || block->hasHeaders) continue;
    auto cert = ParseDerCertificate(block->bytes);
    if (cert) certs.push_back(std::move(*cert));
  }
  ERR_clear_error();
  return certs;
}

// Follows a JSON text as it arrives and tells when its first value is
// complete. Not a validator: malformed text counts as complete at once
// (the decoder then reports it).
class FirstJsonValue {
 public:
  // Takes the next bytes; returns how many of them belong to the text up
  // to the end of the first value (all of them while it is incomplete).
  size_t Feed(std::string_view in) {
    for (size_t i = 0; i < in.size(); ++i) {
      if (done_) return i;
      Step(in[i]);
      if (done_ && malformed_) return in.size();  // what arrived goes to the decoder as it is
      if (done_ && !in_scalar_end_) return i + 1;
      if (done_) return i;  // a number ends before the byte that ends it
    }
    return in.size();
  }
  bool done() const { return done_; }

 private:
  void Step(char c) {
    if (kind_ == Kind::kNone) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return;
      if (c == '{' || c == '[') {
        kind_ = Kind::kNested;
        depth_ = 1;
      } else if (c == '"') {
        kind_ = Kind::kString;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        kind_ = Kind::kNumber;
      } else if (c == 't' || c == 'f' || c == 'n') {
        kind_ = Kind::kLiteral;
        literal_ = c;
      } else {
        done_ = true;
        malformed_ = true;
      }
      return;
    }
    switch (kind_) {
      case Kind::kNested:
        if (in_string_) {
          if (escaped_) {
            escaped_ = false;
          } else if (c == '\\') {
            escaped_ = true;
          } else if (c == '"') {
            in_string_ = false;
          }
        } else if (c == '"') {
          in_string_ = true;
        } else if (c == '{' || c == '[') {
          ++depth_;
        } else if (c == '}' || c == ']') {
          if (--depth_ == 0) done_ = true;
        }
        break;
      case Kind::kString:
        if (escaped_) {
          escaped_ = false;
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          done_ = true;
        }
        break;
      case Kind::kNumber:
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
          done_ = true;
          in_scalar_end_ = true;
        }
        break;
      case Kind::kLiteral:
        literal_ += c;
        if (literal_ == "true" || literal_ == "null" || literal_ == "false" || literal_.size() >= 5) done_ = true;
        break;
      case Kind::kNone:
        break;
    }
  }

  enum class Kind { kNone, kNested, kString, kNumber, kLiteral };
  Kind kind_ = Kind::kNone;
  int depth_ = 0;
  bool in_string_ = false, escaped_ = false;
  bool done_ = false;
  bool in_scalar_end_ = false;
  bool malformed_ = false;
  std::string literal_;
};

struct Exchange {
  const HttpsSettings* settings = nullptr;
  std::vector<X509Ptr> extraRoots;
  // Per response.
  long status = 0;  // of the answer whose headers are being read
  bool headersDone = false;  // the final answer's headers are in
  BodyRead read = BodyRead::kWhole;
  bool stopped = false;  // we ended the transfer: nothing more was wanted
  FirstJsonValue json;
  std::string body;
  bool tooLarge = false;
  std::optional<std::string> location;

  void Reset() {
    status = 0;
    headersDone = false;
    read = BodyRead::kWhole;
    stopped = false;
    json = FirstJsonValue();
    body.clear();
    tooLarge = false;
    location.reset();
  }
};

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->read == BodyRead::kNone) {
    ex->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::string_view in(data, len);
  if (ex->read == BodyRead::kFirstJsonValue) in = in.substr(0, ex->json.Feed(in));
  if (ex->body.size() + in.size() > ex->settings->maxBodyBytes) {
    ex->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;  // ends the transfer
  }
  ex->body.append(in);
  if (ex->read == BodyRead::kFirstJsonValue && ex->json.done()) {
    ex->stopped = true;  // the rest is not waited for
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (StartsWithNoCase(line, "http/")) {
    ex->location.reset();  // a new response (also after 1xx) starts afresh
    ex->status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i)
        ex->status = ex->status * 10 + (line[i] - '0');
    }
  } else if (Trim(line).empty()) {
    // The end of an answer's headers: is its body wanted?
    if (ex->status >= 100 && ex->status < 200) return len;  // an interim answer: the real one follows
    ex->headersDone = true;
    if (IsRedirect(ex->status) && ex->location) {
      // A redirect's body is never read: the next hop's target comes from
      // the Location header alone, so the answer ends here.
      ex->read = BodyRead::kNone;
      ex->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    if (ex->settings->bodyFor) ex->read = ex->settings->bodyFor(ex->status);
    if (ex->read == BodyRead::kNone) {
      ex->stopped = true;
      return CURL_WRITEFUNC_ERROR;  // closed unread
    }
  } else if (StartsWithNoCase(line, "location:")) {
    // An empty Location is no redirect target: the answer stands.
    std::string_view value = Trim(line.substr(9));
    if (value.empty()) {
      ex->location.reset();
    } else {
      ex->location = std::string(value);
    }
  }
  return len;
}

CURLcode OnSslContext(CURL*, void* sslctx, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  auto* ctx = static_cast<SSL_CTX*>(sslctx);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : ex->extraRoots) {
    X509_STORE_add_cert(store, cert.get());  // a duplicate is harmless
  }
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return CURLE_SSL_CONNECT_ERROR;
  if (const ClientIdentity* id = ex->settings->identity) {
    if (id->chain.empty() || !id->key) return CURLE_SSL_CERTPROBLEM;
    if (SSL_CTX_use_certificate(ctx, id->chain[0].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    for (size_t i = 1; i < id->chain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, id->chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(ctx, id->key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

#define TW_SETOPT(h, opt, val)                                          \
  do {                                                                  \
    CURLcode rc_ = curl_easy_setopt((h), (opt), (val));                 \
    if (rc_ != CURLE_OK) return Error::New(std::string("libcurl option " #opt ": ") + curl_easy_strerror(rc_)); \
  } while (0)

Error ConfigureOnce(CURL* h, Exchange* ex, char* errbuf) {
  const HttpsSettings& s = *ex->settings;
  TW_SETOPT(h, CURLOPT_ERRORBUFFER, errbuf);
  TW_SETOPT(h, CURLOPT_NOSIGNAL, 1L);
  // Directly to the server: neither the environment's nor any proxy.
  TW_SETOPT(h, CURLOPT_PROXY, "");
  TW_SETOPT(h, CURLOPT_NOPROXY, "*");
  TW_SETOPT(h, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // https only, never a guessed or redirected plain scheme.
  TW_SETOPT(h, CURLOPT_PROTOCOLS_STR, "https");
  TW_SETOPT(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  TW_SETOPT(h, CURLOPT_DEFAULT_PROTOCOL, "https");
  // Redirects are followed here, one at a time, by the rules above.
  TW_SETOPT(h, CURLOPT_FOLLOWLOCATION, 0L);
  TW_SETOPT(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
  TW_SETOPT(h, CURLOPT_SSL_VERIFYPEER, 1L);
  TW_SETOPT(h, CURLOPT_SSL_VERIFYHOST, 2L);
  TW_SETOPT(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (!s.systemRootsFile.empty()) {
    TW_SETOPT(h, CURLOPT_CAINFO, s.systemRootsFile.c_str());
    TW_SETOPT(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  TW_SETOPT(h, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
  TW_SETOPT(h, CURLOPT_SSL_CTX_DATA, ex);
  TW_SETOPT(h, CURLOPT_WRITEFUNCTION, &OnBody);
  TW_SETOPT(h, CURLOPT_WRITEDATA, ex);
  TW_SETOPT(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  TW_SETOPT(h, CURLOPT_HEADERDATA, ex);
  TW_SETOPT(h, CURLOPT_COOKIEFILE, static_cast<const char*>(nullptr));
  return Error();
}

Error PrepareHop(CURL* h, const std::string& url, std::chrono::milliseconds left,
                 curl_slist* headers, const std::string& method, const std::string& body) {
  TW_SETOPT(h, CURLOPT_URL, url.c_str());
  TW_SETOPT(h, CURLOPT_TIMEOUT_MS, long(left.count()));
  TW_SETOPT(h, CURLOPT_HTTPHEADER, headers);
  if (method == "GET") {
    TW_SETOPT(h, CURLOPT_HTTPGET, 1L);
    return Error();
  }
  TW_SETOPT(h, CURLOPT_POST, 1L);
  TW_SETOPT(h, CURLOPT_POSTFIELDS, body.data());
  TW_SETOPT(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
  TW_SETOPT(h, CURLOPT_CUSTOMREQUEST, method == "POST" ? static_cast<const char*>(nullptr) : method.c_str());
  return Error();
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlTextDeleter {
  void operator()(char* p) const { curl_free(p); }
};

// The target of a redirect: location (absolute, or relative to the URL it
// came from) resolved against base; nothing when it cannot be parsed. The
// scheme is checked by the caller, so any scheme parses here.
std::optional<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> text(out);
  return std::string(text.get());
}

std::string MethodName(std::string_view m) {
  // "Post" / "Get" as the transport error names the request.
  std::string s(m);
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = char(s[i] - 'A' + 'a');
  }
  return s;
}

}  // namespace

Result<HttpsResponse> HttpsExchange(const HttpsRequest& req, const HttpsSettings& settings) {
  std::string method = req.method;
  std::string url = req.url;
  std::string contentType = req.contentType;
  std::string body = req.body;
  auto fail = [&](const std::string& why) {
    return Fail(MethodName(method) + " \"" + url + "\": " + why);
  };

  if (Error e = CurlReady()) return Fail(e);
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;

  Exchange ex;
  ex.settings = &settings;
  ex.extraRoots = ReadTrustedCerts(settings.extraRootsFile);

  CurlPtr h(curl_easy_init());
  if (!h) return Fail("libcurl: cannot make a handle");
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  if (Error e = ConfigureOnce(h.get(), &ex, errbuf)) return Fail(e);

  for (int redirects = 0;;) {
    if (!StartsWithNoCase(url, "https://")) {
      return fail("unsupported protocol scheme \"" + SchemeOf(url) + "\"");
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("time limit exceeded");

    ex.Reset();
    errbuf[0] = '\0';

    SlistPtr headers(curl_slist_append(nullptr, "Expect:"));
    if (!contentType.empty()) {
      headers.reset(curl_slist_append(headers.release(), ("Content-Type: " + contentType).c_str()));
    }
    if (!headers) return fail("out of memory");
    if (Error e = PrepareHop(h.get(), url, left, headers.get(), method, body)) return Fail(e);

    CURLcode rc = curl_easy_perform(h.get());
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    Error bodyError;
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (ex.tooLarge || ex.stopped) && status != 0)) {
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // No answer, or one whose body could not be read to its end.
      if (!ex.headersDone || status == 0) return fail(why);
      bodyError = Error::New(MethodName(method) + " \"" + url + "\": " + why);
    }

    if (IsRedirect(status) && ex.location) {
      std::optional<std::string> next = ResolveLocation(url, *ex.location);
      if (!next) return fail("failed to parse Location header \"" + *ex.location + "\"");
      if (redirects == kMaxRedirects) return fail("stopped after 10 redirects");
      ++redirects;
      std::string nextUrl = std::move(*next);
      if ((status == 301 || status == 302 || status == 303) && method != "GET" && method != "HEAD") {
        method = "GET";
        body.clear();
        contentType.clear();
      }
      url = std::move(nextUrl);
      continue;
    }

    HttpsResponse resp;
    resp.status = status;
    resp.body = std::move(ex.body);
    resp.bodyTooLarge = ex.tooLarge;
    resp.bodyError = std::move(bodyError);
    return resp;
  }
}

}  // namespace tw::auth
