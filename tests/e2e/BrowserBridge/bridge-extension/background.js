// Drives the bridge as the system's extension does and reports every message it gets, and
// every disconnect, to the test's recorder on loopback. config.js (written by the test) sets
// self.RECORDER.
importScripts("config.js");

function report(what) {
  return fetch(self.RECORDER, {method: "POST", body: JSON.stringify(what)});
}

const port = chrome.runtime.connectNative("ai.tervix.bridge");
port.onMessage.addListener((message) => {
  report({message}).then(() => {
    // hello -> ping; a policy push (after the test replaced the file) -> one capture.
    if (message.type === "hello") port.postMessage({type: "ping"});
    if (message.type === "policy") {
      port.postMessage({type: "capture", id: "c1", rec: {host: "chatgpt.com", request_body: {prompt: "hi"}}});
    }
  });
});
port.onDisconnect.addListener(() => {
  report({disconnected: chrome.runtime.lastError ? chrome.runtime.lastError.message : ""});
});
