// Renders a dialog into the document body, outside the interface's root, and holds the page lock
// while it is mounted.
import { useEffect, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { closeModalLayer, openModalLayer } from "./modalLayer";

export function ModalLayer({ children }: { children: ReactNode }) {
  useEffect(() => {
    openModalLayer();
    return closeModalLayer;
  }, []);
  return createPortal(children, document.body);
}
