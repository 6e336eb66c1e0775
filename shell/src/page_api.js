// The shell's page-side API: the one global object `__SHELL__` through which a
// page invokes commands and listens for events. The invoke key lives only in
// this closure; the shell puts this process's key in place of the token below
// before the script is injected into the main frame of a page.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__SHELL__')) return;

  const invokeKey = __SHELL_INVOKE_KEY__;
  // Taken now, before any page script runs, so that a page that replaces them
  // later never sees the key.
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const encode = encodeURIComponent;
  const random = crypto.getRandomValues.bind(crypto);
  const consoleError = console.error.bind(console);
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.shellIpc;
  const postMessage = channel ? channel.postMessage.bind(channel) : null;
  const Uint8ArrayCtor = Uint8Array;
  const ArrayBufferCtor = ArrayBuffer;
  const BlobCtor = typeof Blob === 'function' ? Blob : null;
  // After one failed request on the IPC scheme (blocked by the web view or by
  // the page's content-security policy) every later call uses the channel.
  let useChannel = false;

  // Callback ids only tell one call or listener from another; they guard
  // nothing, so a counter from a random start serves and costs no random
  // draw per call. 53 bits fit a JavaScript number exactly.
  let lastId = (function () {
    const a = new Uint32Array(2);
    random(a);
    return (a[0] & 0xfffff) * 0x100000000 + a[1];
  })();
  function newId() {
    lastId = lastId + 1 > Number.MAX_SAFE_INTEGER ? 1 : lastId + 1;
    return lastId;
  }

  function asBytes(args) {
    if (args instanceof ArrayBufferCtor) return new Uint8ArrayCtor(args);
    if (ArrayBuffer.isView(args)) return new Uint8ArrayCtor(args.buffer, args.byteOffset, args.byteLength);
    return null;
  }

  // The message is written as text: no object that holds the key ever reaches
  // JSON.stringify (whose toJSON lookups a page could hook), and the argument
  // object, already written for the scheme, is not written twice.
  function viaChannel(cmd, body, bytes, callback, error) {
    if (!postMessage) return Promise.reject('the IPC message channel is not available');
    const type = bytes ? 'application/octet-stream' : 'application/json';
    const message =
      '{"cmd":' + stringify(cmd) +
      ',"callback":' + callback +
      ',"error":' + error +
      ',"payload":' + (bytes ? stringify(Array.from(bytes)) : body) +
      ',"options":{"headers":{"Content-Type":"' + type + '"},"customProtocolIpcBlocked":' + (useChannel ? 'true' : 'false') + '}' +
      ',"invokeKey":"' + invokeKey + '"}';
    return postMessage(message).then(function (reply) {
      const answer = parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, 'ok')) return answer.ok;
      if (answer.console) consoleError('[shell] ' + answer.error);
      throw answer.error;
    });
  }

  function viaScheme(cmd, body, bytes, callback, error) {
    // Both objects carry the key, so they have no prototype ("__proto__: null"
    // in a literal): fetch's option readers look up members they lack ("mode",
    // "signal"...) on the prototype, where a page could have put a getter
    // that would then be called with the object, key and all.
    const headers = {
      __proto__: null,
      'Content-Type': bytes ? 'application/octet-stream' : 'application/json',
      'Shell-Invoke-Key': invokeKey,
      'Shell-Callback': '' + callback,
      'Shell-Error': '' + error,
    };
    return fetchFn('ipc://localhost/' + encode(cmd), { __proto__: null, method: 'POST', body: body, headers: headers });
  }

  function invoke(cmd, args, options) {
    if (args === undefined) args = {};
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string') return reject('the command name must be a string');
      if (BlobCtor && args instanceof BlobCtor) return reject('Blob arguments are not supported; pass bytes');
      const bytes = asBytes(args);
      let body;
      try {
        body = bytes ? bytes : stringify(args);
      } catch (e) {
        return reject('the arguments cannot be written as JSON: ' + e);
      }
      const callback = newId();
      const error = newId();
      if (useChannel) return viaChannel(cmd, body, bytes, callback, error).then(resolve, reject);
      viaScheme(cmd, body, bytes, callback, error).then(
        function (response) {
          const kind = response.headers.get('Shell-Response');
          return response.text().then(function (text) {
            if (kind === 'ok') resolve(parse(text));
            else if (kind === 'error') reject(parse(text));
            else reject(text);
          });
        },
        function () {
          useChannel = true;
          viaChannel(cmd, body, bytes, callback, error).then(resolve, reject);
        }
      ).catch(reject);
    });
  }

  // Event handlers registered by this page, by handler id.
  const listeners = new Map();

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    const id = newId();
    listeners.set(id, { event: event, handler: handler });
    return invoke('plugin:event|listen', { event: event, target: { kind: 'Any' }, handler: id }).then(
      function (eventId) {
        return function unlisten() {
          listeners.delete(id);
          return invoke('plugin:event|unlisten', { event: event, eventId: eventId });
        };
      },
      function (e) {
        listeners.delete(id);
        throw e;
      }
    );
  }

  function deliver(ids, event, payloadText) {
    let list, payload;
    try {
      list = parse(ids);
      payload = parse(payloadText);
    } catch (e) {
      return;
    }
    for (const id of list) {
      const entry = listeners.get(id);
      if (!entry || entry.event !== event) continue;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (e) {
        consoleError(e);
      }
    }
  }

  const api = Object.freeze({
    invoke: invoke,
    event: Object.freeze({
      listen: listen,
      emit: function (event, payload) {
        return invoke('plugin:event|emit', { event: event, payload: payload === undefined ? null : payload });
      },
      emitTo: function (target, event, payload) {
        return invoke('plugin:event|emit_to', {
          target: target,
          event: event,
          payload: payload === undefined ? null : payload,
        });
      },
    }),
    __deliver: deliver,
  });
  Object.defineProperty(window, '__SHELL__', { value: api, writable: false, enumerable: false, configurable: false });
})();
