// The shell's stand-in page: the title bar's buttons and the version, through the bridge.
const call = (cmd, args = {}) => window.webkit.messageHandlers.tw.postMessage({ cmd, args });
window.twCall = call;
document.getElementById('min').addEventListener('click', () => call('window_minimize'));
document.getElementById('max').addEventListener('click', () => call('window_toggle_maximize'));
document.getElementById('close').addEventListener('click', () => call('window_close'));
call('app_info').then((info) => {
  document.getElementById('version').textContent = `Version ${info.version}`;
  document.documentElement.dataset.ready = 'yes';
});
