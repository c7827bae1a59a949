// The page's bridge on WebKitGTK, added before any script of the page runs: a
// function of the application origin's root URL, which window.cpp calls. The
// page's calls are POST requests to that URL, each answered by the response to
// its own request. Each call waits for the one before it to be answered, so
// calls arrive in the order they were made. The script keeps its own
// references, so a page script that replaces globals later cannot intercept
// calls. Compiled into the program (shell/CMakeLists.txt) and tested with node
// (tests/bridge_script.test.mjs).
(url) => {
  const send = fetch;
  const text = Function.prototype.call.bind(Response.prototype.text);
  const parse = JSON.parse,
    stringify = JSON.stringify,
    string = String,
    Waiting = Promise;
  let previous = null;
  const invoke = async (command, args, options) => {
    void options;
    const body = stringify({ command: string(command), args: args ?? {} });
    const before = previous;
    let answered;
    previous = new Waiting((resolve) => (answered = resolve));
    try {
      if (before !== null) await before;
      const reply = parse(await text(await send(url, { method: "POST", body })));
      if (reply.ok) return reply.value;
      throw reply.error;
    } finally {
      answered();
    }
  };
  const fixed = (value) => ({ value, writable: false, enumerable: false, configurable: false });
  Object.defineProperty(globalThis, "__TOVIK_DESKTOP__", fixed(true));
  Object.defineProperty(globalThis, "__TOVIK_INVOKE__", fixed(Object.freeze(invoke)));
};
