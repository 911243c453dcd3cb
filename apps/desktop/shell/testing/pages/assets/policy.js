window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => window.violations.push(e.violatedDirective));
try {
  window.evalRan = eval("true");
} catch {
  window.evalRan = false;
}
