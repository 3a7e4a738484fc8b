// SPDX-License-Identifier: LGPL-2.1-or-later
// What a recorder does when a camera is added, with the npm `onvif` client
// and its defaults: one JSON line per call on stdout, {"call", "ok", ...}.
// Usage: node onvif_recorder.js HOST PORT [USER PASSWORD [digest]]
// "digest" makes the client log in with HTTP Digest instead of WS-Security.
'use strict';
const { Cam } = require('onvif');

const [host, port, username, password, how] = process.argv.slice(2);
const cam = new Cam({
  hostname: host, port: Number(port), username, password, autoconnect: false,
  useWSSecurity: how !== 'digest', timeout: 10000,
});

function call(name, run) {
  return new Promise((resolve) => {
    run((err, value) => {
      const line = { call: name, ok: !err };
      if (err) line.error = String(err.message || err);
      else line.value = value;
      process.stdout.write(JSON.stringify(line) + '\n');
      resolve(err ? null : value);
    });
  });
}

const mediaServiceCapabilities = (done) => cam._request({
  service: 'media',
  body: cam._envelopeHeader() +
    '<GetServiceCapabilities xmlns="http://www.onvif.org/ver10/media/wsdl"/>' +
    cam._envelopeFooter(),
}, (err, data) => done(err, err ? null : data));

(async () => {
  await call('GetSystemDateAndTime', (d) => cam.getSystemDateAndTime(d));
  await call('GetCapabilities', (d) => cam.getCapabilities(d));
  await call('GetServices', (d) => cam.getServices(true, d));
  await call('GetDeviceInformation', (d) => cam.getDeviceInformation(d));
  await call('GetNetworkInterfaces', (d) => cam.getNetworkInterfaces(d));
  await call('GetServiceCapabilities(media)', mediaServiceCapabilities);
  const profiles = await call('GetProfiles', (d) => cam.getProfiles(d)) || [];
  for (const p of profiles) {
    const token = p.$.token;
    await call('GetStreamUri:' + token, (d) => cam.getStreamUri({ profileToken: token }, d));
    await call('GetSnapshotUri:' + token, (d) => cam.getSnapshotUri({ profileToken: token }, d));
  }
})();
