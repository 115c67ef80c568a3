/*
 * Sends one JSON request and turns the reply into a JSONExchange. ExchangeJSON gzips the body,
 * checks the URL, then sends the caller's fixed headers followed by the content headers through
 * httpc::Client::Do. It then maps the reply onto the result. A refused redirect gets the caller's
 * sentinel, and a status above 299 gets the caller's status text with the secret masked. The body
 * either goes to the decoder or is kept as unread_body. Failures before sending return with sent
 * still false.
 */
#include "api-client/exchange.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

#include "api-client/client.h"
#include "api-client/client_internal.h"
#include "netbase/url.h"
#include "text/quote.h"

namespace bw::api_client {

namespace {

// A request is refused before sending when its URL could not be sent as it
// stands: the agent name and host type are put into paths unescaped, and a
// blank or control byte there must not reach the wire.
Status checkURL(const std::string& url) {
  auto parsed = netbase::ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  // The message quotes the redacted form of the URL, so credentials in it stay out of error texts.
  const std::string quoted = "parse " + text::Quote(netbase::RedactedURL(url)) + ": ";
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return Fail(quoted + "unsupported protocol scheme " + text::Quote(parsed->scheme));
  }
  if (parsed->host.empty()) return Fail(quoted + "no host in request URL");
  // Every byte up to 0x20 is refused (the space among them) as well as DEL; bytes of 0x80 and
  // above pass.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Fail(quoted + "invalid character in URL");
  }
  return Ok();
}

// Replaces each occurrence of secret with "xxxxx" and resumes the search just past the
// five-character mask. For example, secret "xx" in "axxb" gives "axxxxxb", and the next search
// starts at index 6, so the mask itself is never rescanned.
std::string maskedText(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 5)) {
    text.replace(pos, secret.size(), "xxxxx");
  }
  return text;
}

// Errors made from reply content (status text, decoder messages quoting the
// body) could carry the token should the server echo it.
Error maskedError(const Error& e, std::string_view secret) {
  // Sentinel errors are returned as they are so callers can still test them with Is(), and errors
  // without the secret are not rebuilt.
  if (e.GetSentinel() != nullptr || secret.empty() || e.Text().find(secret) == std::string::npos) {
    return e;
  }
  return Error(maskedText(e.Text(), secret));
}

// Drops httpc's ": redirect refused" ending and wraps the caller's sentinel with the remaining
// text, so the error tests as the caller's sentinel while keeping the request context.
Error redirectError(const Error& e, const errors::Sentinel& refused) {
  constexpr std::string_view kSuffix = ": redirect refused";
  std::string_view prefix = e.Text();
  if (prefix.ends_with(kSuffix)) prefix.remove_suffix(kSuffix.size());
  return Error(refused).Wrap(prefix);
}

}  // namespace

namespace internal {

Result<std::string> gzip(std::string_view data, int level) {
  z_stream zs{};
  // Window bits 15 + 16 make zlib write a gzip header and trailer instead of a raw zlib stream;
  // memory level 8 is zlib's usual value.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: " + std::string(zs.msg != nullptr ? zs.msg : "cannot start compression"));
  }
  std::string out;
  std::array<unsigned char, 16384> buf;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  int flush = Z_NO_FLUSH;
  do {
    // avail_in is 32 bits wide; larger inputs go in slices.
    const std::size_t slice = std::min<std::size_t>(left, std::size_t{1} << 30);
    zs.next_in = const_cast<unsigned char*>(in);
    zs.avail_in = static_cast<uInt>(slice);
    in += slice;
    left -= slice;
    // Z_FINISH is passed only with the final slice. Empty data still makes one pass with a
    // zero-length slice, which emits just the gzip header and trailer.
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // deflate is called again as long as it filled the whole 16 KiB buffer, since a full buffer
    // means more output may be pending.
    do {
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(buf.size());
      if (deflate(&zs, flush) == Z_STREAM_ERROR) {
        deflateEnd(&zs);
        return Fail("gzip: compression failed");
      }
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - zs.avail_out);
    } while (zs.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&zs);
  return out;
}

}  // namespace internal

JSONExchange ExchangeJSON(const httpc::Client& http, const JSONRequest& request, const chan::Signal& stop) {
  JSONExchange x;
  httpc::Request req;
  // A request has a body only when the pointer is set and the optional holds text; a null pointer
  // and an empty optional both mean no body and no Content-Encoding.
  const bool has_body = request.body_json != nullptr && request.body_json->has_value();
  if (has_body) {
    auto packed = internal::gzip(**request.body_json, request.compression_level);
    if (!packed) {
      x.error = packed.error();
      return x;
    }
    req.body = std::move(*packed);
    x.bytes = req.body.size();
  }

  req.url = request.url;
  if (auto st = checkURL(req.url); !st) {
    // The body was compressed but nothing goes out, so the byte count reported is reset to zero.
    x.bytes = 0;
    x.error = st.error();
    return x;
  }
  req.method = std::string(request.method);
  if (request.headers != nullptr) {
    for (const auto& [name, value] : *request.headers) req.headers.push_back({name, value});
  }
  req.headers.push_back({"Content-Type", "application/json"});
  if (has_body) req.headers.push_back({"Content-Encoding", "gzip"});
  req.max_response_bytes = request.max_reply_bytes;
  // The request carries exactly the headers above: no Accept-Encoding.
  req.accept_gzip = false;

  // From here on the request counts as sent even when Do fails, since it may have reached the
  // server.
  x.sent = true;
  httpc::Reply hr = http.Do(req, stop);

  // Without a response there is nothing more to read; a transport error is passed on, and
  // otherwise the exchange fails with kNilResponse.
  if (!hr.response) {
    x.error = hr.error ? *hr.error : Error(kNilResponse);
    return x;
  }
  httpc::Response& resp = *hr.response;
  if (hr.error) {
    x.error = hr.error->Is(httpc::kRedirectRefused) && request.redirect_refused != nullptr
                  ? redirectError(*hr.error, *request.redirect_refused)
                  : *hr.error;
  }
  // A status error is made only when the transport gave none, so a refused redirect keeps its own
  // error even with a 3xx status.
  if (!x.error && resp.status_code > 299 && request.status_error) {
    x.error = Error::WithHTTPStatus(maskedError(request.status_error(resp.status, x.bytes), request.secret).Text(),
                                    resp.status_code);
  }

  bool read = false;
  // A Content-Length of 0 means the reply has no body to decode; a missing length (chunked reply)
  // does not count as empty.
  const bool declared_empty = resp.content_length && *resp.content_length == 0;
  if (request.result != nullptr && *request.result && !declared_empty && request.method != "HEAD") {
    read = true;
    auto st = (*request.result)(resp.body);
    // An empty reply of undeclared length (chunked) is a reply without a
    // value, not a broken one.
    const bool undeclared_eof = st ? false : st.error().Is(errors::kEOF) && !resp.content_length;
    // A decoder failure never overrides an earlier transport or status error.
    if (!st && !x.error && !undeclared_eof) x.error = maskedError(st.error(), request.secret);
  }
  // The body is handed back only when nothing decoded it and the exchange succeeded, so a caller
  // can warn about a reply it did not read.
  if (!read && !x.error) x.unread_body = std::move(resp.body);

  ApiResponse out;
  out.status_code = resp.status_code;
  out.status = std::move(resp.status);
  out.headers.reserve(resp.headers.size());
  for (httpc::Header& h : resp.headers) out.headers.push_back({std::move(h.name), std::move(h.value)});
  x.response = std::move(out);
  return x;
}

}  // namespace bw::api_client
