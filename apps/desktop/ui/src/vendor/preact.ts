// The component library as one module, so every page script and shared module
// uses the same Preact instance (signals hook into its options).
export * from "preact";
export * from "preact/hooks";
export { jsx, jsxs, jsxDEV } from "preact/jsx-runtime";
export * from "@preact/signals";
