// The shared project choice is kept in the data layer, where the import services set it too.
export * from "../../data/sharedProjectSelection";
