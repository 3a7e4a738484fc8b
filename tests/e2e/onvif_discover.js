// SPDX-License-Identifier: LGPL-2.1-or-later
// WS-Discovery with the npm `onvif` client and its defaults: one JSON line
// per device found, with its scopes, and whether its device service answers.
'use strict';
const onvif = require('onvif');

onvif.Discovery.on('device', (cam, rinfo, xml) => {
  const scopes = (/<d:Scopes>([^<]*)<\/d:Scopes>/.exec(xml) || [])[1] || '';
  const urn = (/<wsa:Address>([^<]*)<\/wsa:Address>/.exec(xml) || [])[1] || '';
  cam.getSystemDateAndTime((err, time) => {
    process.stdout.write(JSON.stringify({
      urn, xaddrs: cam.xaddrs.map(String), scopes: scopes.split(' '),
      answers: !err && time instanceof Date,
    }) + '\n');
  });
});
onvif.Discovery.on('error', () => {});  // others' Hello and Bye are no ProbeMatches
onvif.Discovery.probe({ timeout: 3000 }, () => setTimeout(() => process.exit(0), 2000));
