// SPDX-License-Identifier: LGPL-2.1-or-later
#include "page.h"

namespace relay {

namespace {

// window.relayState is what the page knows, for scripts and tests. The WHEP
// address is built from origin and path: a page opened as user:pw@host may
// not fetch a URL that carries credentials.
const char* const page = R"html(<!DOCTYPE html>
<html><head><meta charset="utf-8"><meta name="viewport" content="width=device-width">
<title>Camera</title>
<style>body{margin:0;background:#111;color:#ddd;font:14px sans-serif}
video{display:block;width:100%;max-height:92vh;background:#000}#s,#o{padding:4px 8px}
#o{float:right;color:#9cf}</style>
</head><body><video id="v" autoplay muted playsinline></video><!--link--><div id="s">connecting</div>
<script>
'use strict';
const base = location.origin + location.pathname.replace(/\/?$/, '/');
const video = document.getElementById('v'), line = document.getElementById('s');
const state = window.relayState = {status: 'connecting', frames: 0, dropped: 0, received: 0, plis: 0, width: 0, height: 0};
let pc = null, session = null, lastFrames = 0, stillSince = 0, retry = null, linked = false;
function show(text) { state.status = text; line.textContent = text; }
function gathered(p) {
  return new Promise(done => {
    if (p.iceGatheringState === 'complete') return done();
    p.addEventListener('icegatheringstatechange', () => p.iceGatheringState === 'complete' && done());
    setTimeout(done, p.getConfiguration().iceServers.length ? 3000 : 1000);
  });
}
// Link: <turn:...>; rel="ice-server"; username="..."; credential="..."
function iceServers(links) {
  const out = [];
  for (const link of (links || '').split(/,\s*(?=<)/)) {
    const url = /^<([^>]*)>/.exec(link);
    if (!url || !/;\s*rel="?ice-server"?/.test(link)) continue;
    const server = {urls: url[1]};
    const user = /;\s*username="([^"]*)"/.exec(link), pass = /;\s*credential="([^"]*)"/.exec(link);
    if (user) server.username = user[1];
    if (pass) server.credential = pass[1];
    out.push(server);
  }
  return out;
}
async function start() {
  const o = await fetch(base + 'whep', {method: 'OPTIONS'}).catch(() => null);
  const servers = state.iceServers = iceServers(o && o.headers.get('Link'));
  const p = pc = new RTCPeerConnection({iceServers: servers});
  p.addTransceiver('video', {direction: 'recvonly'});
  p.ontrack = e => { video.srcObject = e.streams[0] || new MediaStream([e.track]); };
  await p.setLocalDescription(await p.createOffer());
  await gathered(p);
  const r = await fetch(base + 'whep', {method: 'POST', headers: {'Content-Type': 'application/sdp'},
                                        body: p.localDescription.sdp});
  const body = await r.text();
  if (r.status !== 201) throw new Error(r.status + ' ' + body);
  session = new URL(r.headers.get('Location'), base).href;
  await p.setRemoteDescription({type: 'answer', sdp: body});
  stillSince = performance.now();
  linked = false;
}
function stop() {
  if (pc) pc.close();
  pc = null;
  if (session) fetch(session, {method: 'DELETE', keepalive: true}).catch(() => {});
  session = null;
}
function again(why) {
  stop();
  show('reconnecting' + (why ? ' (' + why + ')' : ''));
  if (!retry) retry = setTimeout(() => { retry = null; start().catch(e => again(e.message)); }, 1000);
}
async function watch() {
  if (!pc || retry) return;
  if (['failed', 'closed'].includes(pc.connectionState)) return again(pc.connectionState);
  // Through NATs and a TURN server ICE may take seconds: the wait for
  // pictures starts once it has connected.
  if (!linked) {
    if (pc.connectionState !== 'connected')
      return performance.now() - stillSince > 15000 ? again('no connection') : undefined;
    linked = true;
    stillSince = performance.now();
  }
  const stats = await pc.getStats();
  stats.forEach(s => {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      state.frames = s.framesDecoded || 0;
      state.dropped = s.framesDropped || 0;
      state.received = s.framesReceived || 0;
      state.plis = s.pliCount || 0;
    }
  });
  const now = performance.now();
  if (state.frames !== lastFrames) { lastFrames = state.frames; stillSince = now; }
  state.width = video.videoWidth; state.height = video.videoHeight;
  if (now - stillSince > 4000) return again('no pictures');
  if (state.width && now - stillSince < 1500) show('playing ' + state.width + 'x' + state.height);
}
setInterval(() => watch().catch(() => {}), 500);
addEventListener('pagehide', stop);
start().catch(e => again(e.message));
</script></body></html>
)html";

}  // namespace

// Returns the viewer page, with an optional link put in beside the status line. In the browser the
// page asks its own whep address for ICE servers, posts an offer and expects a 201 with the answer
// and a Location, which it later deletes to end the session. A check every half second starts
// again when the connection fails, has not come up after 15 seconds, or shows no new pictures for
// 4. As the page works out its addresses from its own location, nothing about the feed's path has
// to be filled in here.
std::string page_html(const std::string& href, const std::string& text) {
  // A fresh copy for each call, since the constant page is shared and must keep its mark for the
  // next one.
  std::string out = page;
  // Must match the mark in the page letter for letter. It stands just before the status line
  // because the link floats to the right: placed ahead, it shares that line, and placed after, it
  // would drop below it.
  const std::string mark = "<!--link-->";
  // An empty href means no link, and the text is then ignored. The id "o" ties the link to the
  // page's style rule for #o, which gives it its place and colour.
  const std::string link = href.empty() ? "" : "<a id=\"o\" href=\"" + href + "\">" + text + "</a>";
  // Only the first mark is replaced, and the page holds just one. With no link the mark is swapped
  // for nothing, so it never reaches the browser. Were the mark missing from the page, find would
  // give npos and replace would throw std::out_of_range, so an edit to the page has to keep it.
  return out.replace(out.find(mark), mark.size(), link);
}

}  // namespace relay
