/*
 * Holds two complete HTML pages as string constants and hands them out as views, without copying
 * or building anything per request. The views point at static storage, so they stay valid for the
 * whole run and may be used from several threads. Style is inline and neither page refers to a
 * script, image or other file, so one response is enough to show it.
 */
#include "devserver/pages.h"

namespace tw::devserver {

namespace {

// The raw string ends at the first closing parenthesis followed by a double quote, so the HTML
// must not contain that pair. The inbox count (3) is plain text and matches the three mail blocks
// below it; change them together. Each "when" span stands before its "from" block so that the
// float sits level with the sender's line.
constexpr std::string_view kWeb = R"(<!doctype html>
<html lang="da">
<head>
<meta charset="utf-8">
<title>Tarnwick Webmail (udvikling)</title>
<style>
body{font-family:system-ui,sans-serif;margin:0;background:#f4f7f5;color:#1d2b22}
header{background:#2e6b4a;color:#fff;padding:.8rem 1.2rem;font-weight:600}
main{display:flex;min-height:calc(100vh - 3rem)}
nav{width:12rem;background:#e3ece6;padding:1rem}
nav div{padding:.35rem 0}
section{flex:1;padding:1rem}
.mail{background:#fff;border-radius:6px;padding:.7rem 1rem;margin-bottom:.6rem;box-shadow:0 1px 2px #0002}
.from{font-weight:600}.when{float:right;color:#6a7d70;font-size:.85rem}
.note{color:#6a7d70;font-size:.85rem;margin-top:1.5rem}
</style>
</head>
<body>
<header>✉️ Tarnwick Webmail</header>
<main>
<nav><div><b>Indbakke (3)</b></div><div>Sendt</div><div>Kladder</div><div>Papirkurv</div></nav>
<section>
<div class="mail"><span class="when">09:12</span><div class="from">IT-afdelingen</div>Velkommen til Tarnwick Connect</div>
<div class="mail"><span class="when">I går</span><div class="from">Kantinen</div>Menu for ugen</div>
<div class="mail"><span class="when">Mandag</span><div class="from">HR</div>Husk at registrere ferie</div>
<p class="note">Demoside fra udviklingsserveren (tw-devserver). Ingen rigtige beskeder.</p>
</section>
</main>
</body>
</html>
)";

// Names, dates and sizes are fixed text, not read from a disk. The size class right-aligns the
// cells it is set on; the heading stays left-aligned.
constexpr std::string_view kDrive = R"(<!doctype html>
<html lang="da">
<head>
<meta charset="utf-8">
<title>Tarnwick Drev (udvikling)</title>
<style>
body{font-family:system-ui,sans-serif;margin:0;background:#f4f7f5;color:#1d2b22}
header{background:#2e6b4a;color:#fff;padding:.8rem 1.2rem;font-weight:600}
table{border-collapse:collapse;margin:1rem;min-width:32rem;background:#fff;box-shadow:0 1px 2px #0002}
th,td{text-align:left;padding:.45rem 1rem;border-bottom:1px solid #e3ece6}
th{background:#e3ece6}
td.size{text-align:right}
.note{color:#6a7d70;font-size:.85rem;margin:1rem}
</style>
</head>
<body>
<header>💾 Tarnwick Drev — /Fælles</header>
<table>
<tr><th>Navn</th><th>Ændret</th><th>Størrelse</th></tr>
<tr><td>📁 Projekter</td><td>2026-11-30</td><td class="size">—</td></tr>
<tr><td>📁 Skabeloner</td><td>2026-10-02</td><td class="size">—</td></tr>
<tr><td>📄 Budget 2027.xlsx</td><td>2026-12-01</td><td class="size">48 KB</td></tr>
<tr><td>📄 Medarbejderhåndbog.pdf</td><td>2026-09-15</td><td class="size">1,2 MB</td></tr>
<tr><td>📄 Mødereferat.docx</td><td>2026-12-10</td><td class="size">22 KB</td></tr>
</table>
<p class="note">Skrivebeskyttet demovisning fra udviklingsserveren (tw-devserver).</p>
</body>
</html>
)";

}  // namespace

// The view's size counts bytes, not characters: an emoji or a Danish letter takes several.
std::string_view WebPage() { return kWeb; }
std::string_view DrivePage() { return kDrive; }

}  // namespace tw::devserver
