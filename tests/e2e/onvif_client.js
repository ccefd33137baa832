// The npm `onvif` client driven from the e2e tests; prints one JSON object.
//   node onvif_client.js discover              multicast Probe, the devices found
//   node onvif_client.js flow HOST PORT [USER PASS]
//        what an NVR does with a new camera: connect, then device information,
//        date and time, capabilities, services, profiles, video sources,
//        encoder options, stream URI, imaging settings and one operation the
//        device does not serve.
const onvif = require('onvif');

function call(cam, name, ...args) {
  return new Promise((resolve) => {
    cam[name](...args, (err, data) => resolve(err ? { error: String(err.message || err) } : { data }));
  });
}

async function flow(host, port, user, pass) {
  const opts = { hostname: host, port: Number(port), timeout: 5000, autoconnect: false };
  if (user) { opts.username = user; opts.password = pass; }
  const cam = new onvif.Cam(opts);
  const out = {};
  out.connect = await call(cam, 'connect');
  out.uri = cam.uri ? Object.fromEntries(Object.entries(cam.uri).map(([k, v]) => [k, String(v && v.href || v)])) : null;
  out.getDeviceInformation = await call(cam, 'getDeviceInformation');
  out.getSystemDateAndTime = await call(cam, 'getSystemDateAndTime');
  out.getCapabilities = await call(cam, 'getCapabilities');
  out.getServices = await call(cam, 'getServices', true);
  out.getProfiles = await call(cam, 'getProfiles');
  out.getVideoSources = await call(cam, 'getVideoSources');
  out.getVideoEncoderConfigurationOptions = await call(cam, 'getVideoEncoderConfigurationOptions', { profileToken: 'mainStream-vptoken' });
  out.getStreamUri = await call(cam, 'getStreamUri', { protocol: 'RTSP' });
  out.getStreamUriSub = await call(cam, 'getStreamUri', { protocol: 'RTSP', profileToken: 'subStream-vptoken' });
  out.getImagingSettings = await call(cam, 'getImagingSettings', {});
  out.getSnapshotUri = await call(cam, 'getSnapshotUri', {});
  return out;
}

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  let out;
  if (mode === 'discover') {
    out = await new Promise((resolve) => {
      onvif.Discovery.on('error', () => {});
      onvif.Discovery.probe({ timeout: 3000, resolve: false }, (err, cams) => {
        resolve(err ? { error: String(err) } : { devices: (cams || []).map((c) => ({
          address: c.probeMatches.probeMatch.endpointReference.address,
          xaddrs: c.probeMatches.probeMatch.XAddrs,
          types: c.probeMatches.probeMatch.types,
          scopes: c.probeMatches.probeMatch.scopes })) });
      });
    });
  } else {
    out = await flow(...rest);
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
main().catch((e) => { process.stdout.write(JSON.stringify({ fatal: String(e && e.stack || e) }) + '\n'); process.exit(1); });
