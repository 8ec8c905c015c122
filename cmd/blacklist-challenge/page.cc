/*
 * Builds the two HTML pages of the challenge as strings, from constant fragments with the
 * request's values escaped in between. Several fragments stop inside an open attribute value that
 * the next text closes, so the order of the appends is part of the markup. The challenge page
 * carries its token twice: on the root element, where the script reads it, and in the form, which
 * posts it. The script fills the form's empty nonce field and submits the form; without JavaScript
 * the same form may offer a button instead.
 */
#include "page.h"

namespace blacklist::challenge {
namespace {

// Ends inside the quotes of data-challenge, where renderPage puts the escaped token.
constexpr std::string_view kHead = R"(<!doctype html>
<html lang="en" data-challenge=")";

// Begins by closing the data-difficulty value and the html tag, so it must directly follow the
// number.
constexpr std::string_view kStyle = R"(">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="robots" content="noindex">
<title>Checking your browser</title>
<style>
body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:3em auto;padding:0 1em;color:#222}
progress{width:100%}.reason{color:#a00}
</style>
</head>
<body>
<h1>One moment, please</h1>
<p>This site has seen unusual traffic from your network, so it asks your browser to prove that
it is a real one before going on. Your browser is now doing a short calculation, usually about a
second, that costs little for one visitor but a lot for programs that send many requests. You
do not need to do anything.</p>
<p>When it is done, the site sets a cookie so that you are not asked again for a while, and
takes you back to the page you wanted. No other site is involved.</p>
)";

// Stops inside the value of the hidden challenge field. The script finds this form by its id, so
// the id must change in both places or in neither.
constexpr std::string_view kForm = R"(<form id="f" method="post" action="/captcha/verify">
<input type="hidden" name="challenge" value=")";

// The worker: finds a nonce and reports progress, with its own SHA-256 (see page.h). sha() is
// not used by the page; it hashes a whole message, for checking the code against test vectors.
constexpr std::string_view kScript =
    R"(<p id="s" hidden><progress id="p" max="1" value="0"></progress><br><span id="t"></span></p>
<script type="text/plain" id="w">
var K=[0x428a2f98,0x71374491,0xb5c0fbcf,0xe9b5dba5,0x3956c25b,0x59f111f1,0x923f82a4,0xab1c5ed5,
0xd807aa98,0x12835b01,0x243185be,0x550c7dc3,0x72be5d74,0x80deb1fe,0x9bdc06a7,0xc19bf174,
0xe49b69c1,0xefbe4786,0x0fc19dc6,0x240ca1cc,0x2de92c6f,0x4a7484aa,0x5cb0a9dc,0x76f988da,
0x983e5152,0xa831c66d,0xb00327c8,0xbf597fc7,0xc6e00bf3,0xd5a79147,0x06ca6351,0x14292967,
0x27b70a85,0x2e1b2138,0x4d2c6dfc,0x53380d13,0x650a7354,0x766a0abb,0x81c2c92e,0x92722c85,
0xa2bfe8a1,0xa81a664b,0xc24b8b70,0xc76c51a3,0xd192e819,0xd6990624,0xf40e3585,0x106aa070,
0x19a4c116,0x1e376c08,0x2748774c,0x34b0bcb5,0x391c0cb3,0x4ed8aa4a,0x5b9cca4f,0x682e6ff3,
0x748f82ee,0x78a5636f,0x84c87814,0x8cc70208,0x90befffa,0xa4506ceb,0xbef9a3f7,0xc67178f2],
W=new Int32Array(64),H0=[0x6a09e667,0xbb67ae85,0x3c6ef372,0xa54ff53a,0x510e527f,0x9b05688c,
0x1f83d9ab,0x5be0cd19];
function block(h,b,o){var i,a=h[0],c=h[1],d=h[2],e=h[3],f=h[4],g=h[5],k=h[6],q=h[7];
for(i=0;i<16;i++)W[i]=b[o+4*i]<<24|b[o+4*i+1]<<16|b[o+4*i+2]<<8|b[o+4*i+3];
for(i=16;i<64;i++){var x=W[i-15],y=W[i-2];W[i]=((x>>>7|x<<25)^(x>>>18|x<<14)^x>>>3)+
((y>>>17|y<<15)^(y>>>19|y<<13)^y>>>10)+W[i-7]+W[i-16]|0}
for(i=0;i<64;i++){var t=q+((f>>>6|f<<26)^(f>>>11|f<<21)^(f>>>25|f<<7))+(f&g^~f&k)+K[i]+W[i]|0,
u=((a>>>2|a<<30)^(a>>>13|a<<19)^(a>>>22|a<<10))+(a&c^a&d^c&d)|0;q=k;k=g;g=f;f=e+t|0;e=d;d=c;c=a;a=t+u|0}
h[0]=h[0]+a|0;h[1]=h[1]+c|0;h[2]=h[2]+d|0;h[3]=h[3]+e|0;h[4]=h[4]+f|0;h[5]=h[5]+g|0;h[6]=h[6]+k|0;
h[7]=h[7]+q|0}
// Hashes b[0..l) into h, which holds the state after the first s bytes of the message.
function fin(h,b,l,s){var z=(l+72)>>6<<6,n=(s+l)*8,j;b[l]=128;b.fill(0,l+1,z);
b[z-4]=n>>>24;b[z-3]=n>>>16;b[z-2]=n>>>8;b[z-1]=n;for(j=0;j<z;j+=64)block(h,b,j)}
function sha(m){var h=Int32Array.from(H0),b=new Uint8Array(m.length+72);b.set(m);
fin(h,b,m.length,0);return h}
function zeros(h,n){for(var i=0;n>0;i++,n-=32)if(Math.clz32(h[i])<Math.min(n,32))return false;return true}
// The text before the nonce is the same for every try: its whole blocks are hashed once.
onmessage=function(e){var c=e.data.c,n=e.data.n,p=new TextEncoder().encode(c+":"),L=p.length,
f=L>>6<<6,m=Int32Array.from(H0),h=new Int32Array(8),b=new Uint8Array(160),t=L-f,i,j,s;
for(j=0;j<f;j+=64)block(m,p,j);b.set(p.subarray(f));
for(i=0;;i++){s=String(i);for(j=0;j<s.length;j++)b[t+j]=s.charCodeAt(j);
h.set(m);fin(h,b,t+s.length,f);if(zeros(h,n)){postMessage({nonce:s});return}
if(i&&!(i&8191))postMessage({tried:i})}}
</script>
<script>
(function(){var r=document.documentElement,f=document.getElementById("f"),
p=document.getElementById("p"),t=document.getElementById("t"),n=+r.dataset.difficulty,
E=Math.pow(2,n),w;document.getElementById("s").hidden=false;t.textContent="Working\u2026";
try{w=new Worker(URL.createObjectURL(new Blob([document.getElementById("w").textContent],
{type:"text/javascript"})))}catch(x){t.textContent="Your browser could not start the check: "+x;return}
w.onmessage=function(e){if(e.data.nonce){p.value=1;t.textContent="Done, taking you back\u2026";
f.nonce.value=e.data.nonce;f.submit()}else{p.value=1-Math.exp(-e.data.tried/E);
t.textContent="Working\u2026 "+e.data.tried.toLocaleString()+" tries so far"}};
w.onerror=function(){t.textContent="The check stopped with an error. Reloading the page starts it again."};
w.postMessage({c:r.dataset.challenge,n:n})})();
</script>
)";

// Stops inside the quotes of the link's href, which kNoCookieEnd closes once the address has been
// added.
constexpr std::string_view kNoCookie = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<meta name="robots" content="noindex">
<title>Cookies are needed</title>
<style>
body{font:16px/1.5 system-ui,sans-serif;max-width:36em;margin:3em auto;padding:0 1em;color:#222}
</style>
</head>
<body>
<h1>Your browser did not keep this site's cookie</h1>
<p class="reason">The check was done, but your browser did not keep the cookie that this site
set with it, so the site cannot tell that you have passed. Please allow cookies for this site
and <a href=")";

constexpr std::string_view kNoCookieEnd = R"(">try again</a>.</p>
<p>If cookies are allowed and you still see this page, the site is set up in a way your browser
refuses (for example a cookie for HTTPS only on a plain HTTP page); its operators have been
told.</p>
</body>
</html>
)";

void appendInt(std::string& out, int64_t v) { out += std::to_string(v); }

// Appends s with every byte outside unreserved characters and "/" percent-encoded, for a query
// value in a link.
void appendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, because plain char may be signed: a byte such as 0xC3 would then be negative, and c
  // >> 4 would index before the start of kHex.
  for (unsigned char c : s) {
    // Spelled-out ASCII ranges do not depend on the locale, as isalnum would.
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half comes first: "?" is 0x3F, so 3 and then F give "%3F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

// Works in one pass, so the "&" of an entity just written is not escaped again. Text that is
// already escaped is, though: "&lt;" becomes "&amp;lt;", so call this once per value. s must not
// point into out, whose buffer may move as it grows.
void appendHtmlEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// The views in in need to live only for this call, since the result holds copies of their text.
std::string renderPage(const PageInput& in) {
  std::string out;
  out.reserve(8192);
  out += kHead;
  appendHtmlEscaped(out, in.token);
  out += "\" data-difficulty=\"";
  appendInt(out, in.difficulty);
  out += kStyle;
  // An empty reason leaves out the whole paragraph, not just its text.
  if (!in.reason.empty()) {
    out += "<p class=\"reason\">";
    appendHtmlEscaped(out, in.reason);
    out += "</p>\n";
  }
  out += kForm;
  appendHtmlEscaped(out, in.token);
  out += "\">\n<input type=\"hidden\" name=\"return\" value=\"";
  appendHtmlEscaped(out, in.returnPath);
  // The nonce starts empty and stays so when the form is sent by the button. The noscript part
  // lies inside the form, so that its button submits these same hidden fields.
  out += "\">\n<input type=\"hidden\" name=\"nonce\" value=\"\">\n<noscript>\n";
  // Zero or less gives a page without a button, and with only hidden fields left the visitor has
  // nothing to submit. The number here is only shown; nothing in the page enforces the wait.
  if (in.noscriptWaitSeconds > 0) {
    out += "<p>Your browser does not run JavaScript. You can still go on: wait ";
    appendInt(out, in.noscriptWaitSeconds);
    out += in.noscriptWaitSeconds == 1 ? " second" : " seconds";
    out +=
        ", then press the button. The button does not work before then.</p>\n"
        "<p><button type=\"submit\">Continue</button></p>\n";
  } else {
    out += "<p>This check needs JavaScript. Please turn it on for this site and reload.</p>\n";
  }
  out += "</noscript>\n</form>\n";
  // Must follow the form, because the script looks it up as soon as it is parsed. The worker
  // hashes token, ":" and a counter until the digest starts with difficulty zero bits, on average
  // 2^difficulty tries. At 16 that is 65536, and after that many tries the bar stands at 1 - 1/e,
  // about 63%: it slows down but does not fill before a nonce is found.
  out += kScript;
  out += "</body>\n</html>\n";
  return out;
}

std::string renderNoCookiePage(std::string_view returnPath) {
  std::string out(kNoCookie);
  std::string link = "/captcha?return=";
  // Two layers, in this order: percent-encoding for the query value, then HTML escaping for the
  // attribute around the whole link. A quote in the path is already "%22" by then, so it cannot
  // end the href.
  appendQueryEscaped(link, returnPath);
  appendHtmlEscaped(out, link);
  out += kNoCookieEnd;
  return out;
}

}  // namespace blacklist::challenge
