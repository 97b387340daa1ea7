/*
 * Holds the browser side of the live view as four string constants: markup, script, style sheet
 * and icon. The markup loads the other three by path and carries the token that the script sends
 * back with a fault change. State arrives on the /api/events stream and goes through render into
 * elements found by id; clicks leave as POSTs to /api/fault. Ids, class names and data attributes
 * are therefore shared between the strings, and a rename in one has to be made in the others.
 */
#include "tools/kqemu/view/view_page.h"

namespace kqemu {

// The extern declaration in the header gives this const array external linkage; without the
// include it would be local to this file. {{DEVICE}} stands in two places, the title and the
// heading, so filling it in must cover both. The script is deferred because it looks up the meta
// tag and elements by id, which must be parsed by then. The device sections start hidden, and
// render uncovers the one that matches the state's kind.
const char kViewPage[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="kq-token" content="{{TOKEN}}">
<title>kqemu {{DEVICE}}</title>
<link rel="icon" href="/favicon.svg" type="image/svg+xml">
<link rel="stylesheet" href="/view.css">
<script src="/view.js" defer></script>
</head>
<body>
<header><h1>kqemu <span id="device">{{DEVICE}}</span></h1><span id="live">connecting</span></header>
<main>
<section id="switches" aria-label="Faults"></section>
<section id="printer" hidden>
  <h2>Paper</h2>
  <p class="meta"><span id="paper-rows">0</span> dot rows on the sheet in progress; the drawer on the
  printer's port is <span id="drawer-state">closed</span></p>
  <div class="sheet" id="sheet" hidden><img id="paper" alt="the receipt in progress" data-rows="0" hidden></div>
  <p id="no-paper" class="meta">Nothing printed since the last cut.</p>
  <h2>Earlier receipts</h2>
  <ol id="receipts" reversed></ol>
</section>
<section id="display" hidden>
  <h2>Display</h2>
  <img id="display-picture" alt="the display">
  <pre id="display-text"></pre>
</section>
<section id="signbox" hidden>
  <h2>Sign</h2>
  <img id="sign" alt="the sign">
</section>
<section id="infrared" hidden>
  <h2>Infrared adapter</h2>
  <p>speed <span id="speed"></span> baud; <span id="link"></span></p>
</section>
<section>
  <h2>Log: bytes not understood, commands skipped, what the device did</h2>
  <pre id="log"></pre>
</section>
</main>
</body>
</html>
)";

// A click only posts the opposite of the button's pressed state; the button changes when a later
// event reports the fault. Buttons are built once, from the first state's faults. shownReceipts
// starts at -1: a first state with 3 receipts adds 1, 2 and 3, each put in front, so the list
// reads 3, 2, 1, and a later count of 4 adds only number 4. picture() puts the version in the URL
// so that a new state loads a new image, and compares its own stored copy because img.src reads
// back as an absolute URL. After a dropped connection EventSource retries by itself.
const char kViewScript[] = R"(
'use strict';
const token = document.querySelector('meta[name="kq-token"]').content;
const $ = (id) => document.getElementById(id);
let shownReceipts = -1;
let switchesBuilt = false;

function setFault(name, on) {
  return fetch('/api/fault', {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-KQ-Token': token},
    body: JSON.stringify({name: name, on: on}),
  });
}

function buildSwitches(faults) {
  const box = $('switches');
  for (const name of Object.keys(faults)) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = name;
    b.dataset.fault = name;
    b.setAttribute('aria-pressed', 'false');
    b.addEventListener('click', () => {
      setFault(name, b.getAttribute('aria-pressed') !== 'true');
    });
    box.appendChild(b);
  }
  switchesBuilt = true;
}

function picture(img, path, version) {
  const next = path + '?v=' + version;
  if (img.dataset.src !== next) {
    img.dataset.src = next;
    img.src = next;
  }
}

function render(s) {
  if (!switchesBuilt) buildSwitches(s.faults);
  for (const b of document.querySelectorAll('button[data-fault]')) {
    b.setAttribute('aria-pressed', s.faults[b.dataset.fault] ? 'true' : 'false');
  }
  $('printer').hidden = s.kind !== 'printer';
  $('display').hidden = s.kind !== 'display';
  $('signbox').hidden = s.kind !== 'sign';
  $('infrared').hidden = s.kind !== 'infrared';
  if (s.kind === 'printer') {
    const paper = $('paper');
    paper.dataset.rows = s.paper_rows;
    $('paper-rows').textContent = s.paper_rows;
    paper.hidden = s.paper_rows === 0;
    $('sheet').hidden = s.paper_rows === 0;
    $('no-paper').hidden = s.paper_rows !== 0;
    if (s.paper_rows > 0) picture(paper, '/paper.png', s.version);
    $('drawer-state').textContent = s.drawer;
    if (s.receipts !== shownReceipts) {
      const list = $('receipts');
      for (let n = Math.max(shownReceipts, 0) + 1; n <= s.receipts; ++n) {
        const item = document.createElement('li');
        const link = document.createElement('a');
        link.href = '/receipt/' + n + '.png';
        link.textContent = 'receipt ' + n;
        const thumb = document.createElement('img');
        thumb.src = link.href;
        thumb.alt = 'receipt ' + n;
        link.appendChild(thumb);
        item.appendChild(link);
        list.insertBefore(item, list.firstChild);
      }
      shownReceipts = s.receipts;
    }
  } else if (s.kind === 'display') {
    picture($('display-picture'), '/picture.png', s.version);
    $('display-text').textContent = s.lines.join('\n');
  } else if (s.kind === 'sign') {
    picture($('sign'), '/picture.png', s.version);
    $('sign').dataset.lit = s.lit;
  } else if (s.kind === 'infrared') {
    $('speed').textContent = s.speed;
    $('link').textContent = s.lines.join(' ');
  }
  $('log').textContent = s.log.join('\n');
  document.body.dataset.version = s.version;
}

const events = new EventSource('/api/events');
events.onopen = () => { $('live').textContent = 'live'; };
events.onerror = () => { $('live').textContent = 'reconnecting'; };
events.onmessage = (e) => render(JSON.parse(e.data));
)";

// The [hidden] rule needs !important: .sheet and .sheet img set a display of their own, which
// would otherwise override the hidden attribute and leave an empty sheet on show. Pixelated
// scaling keeps dots sharp when a picture is resized. Receipt thumbnails fix only the width, so
// their height follows each receipt's length.
const char kViewStyle[] = R"(
[hidden] { display: none !important; }
body { font: 15px/1.4 system-ui, sans-serif; margin: 0; background: #eceae4; color: #222; }
header { display: flex; align-items: baseline; gap: 1em; padding: 0.5em 1em; background: #2b3036; color: #f4f4f4; }
header h1 { font-size: 1.2em; margin: 0; }
#live { font-size: 0.85em; opacity: 0.8; }
main { padding: 0.5em 1em; }
h2 { font-size: 1em; margin: 1em 0 0.4em; }
#switches { display: flex; flex-wrap: wrap; gap: 0.4em; margin: 0.5em 0; }
#switches button { font: inherit; padding: 0.25em 0.7em; border: 1px solid #777; border-radius: 4px; background: #fff; cursor: pointer; }
#switches button[aria-pressed="true"] { background: #c0392b; border-color: #922; color: #fff; }
.sheet { display: inline-block; background: #fff; padding: 8px; box-shadow: 0 1px 4px rgba(0,0,0,0.3); }
.sheet img { display: block; image-rendering: pixelated; max-width: 100%; }
#receipts { display: flex; flex-wrap: wrap; gap: 1em; padding-left: 1.5em; }
#receipts img { display: block; width: 288px; background: #fff; box-shadow: 0 1px 3px rgba(0,0,0,0.3); }
#display-picture, #sign { image-rendering: pixelated; max-width: 100%; }
#display-text { background: #111; color: #5fd; padding: 0.4em 0.6em; display: inline-block; }
#log { background: #fff; padding: 0.4em; max-height: 12em; overflow: auto; font-size: 0.85em; }
.meta { margin: 0 0 0.4em; }
)";

// The xmlns attribute is required because the icon is loaded as an SVG document of its own, not
// inline in the page. The outline's default stroke of 1 reaches half a unit past the rectangle,
// from 2.5 to 13.5 across and 0.5 to 15.5 down, so it stays inside the 16 by 16 view box.
const char kViewIcon[] = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">
<rect x="3" y="1" width="10" height="14" fill="#fff" stroke="#333"/>
<path d="M5 4h6M5 7h6M5 10h4" stroke="#333"/>
</svg>
)";

}  // namespace kqemu
